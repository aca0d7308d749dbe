#pragma once
// Clocks. Code that measures time-outs, leases or deadlines takes a `Clock` so that tests can
// move time forward instead of waiting for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvel::os {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The monotonic clock: never goes back, unaffected by changes of the system time.
  virtual Instant now() const = 0;
  // Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before the epoch.
  virtual std::uint64_t unix_ms() const = 0;
};

// The system's clocks (steady_clock and system_clock).
class RealClock final : public Clock {
 public:
  Instant now() const override;
  std::uint64_t unix_ms() const override;
};

// A shared instance of the real clock, for default-constructed components.
std::shared_ptr<const Clock> real_clock();

// For tests: the real clocks plus an offset that `advance` moves forward (thread-safe). Both the
// monotonic and the wall-clock reading move by the same amount.
class OffsetClock final : public Clock {
 public:
  Instant now() const override;
  std::uint64_t unix_ms() const override;
  void advance(std::chrono::milliseconds by);

 private:
  std::atomic<std::int64_t> offset_ms_{0};
};

}  // namespace corvel::os
