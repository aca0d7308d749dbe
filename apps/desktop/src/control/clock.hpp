#pragma once
// The clocks desktop control reads: a monotonic clock for leases and approval windows, the wall
// clock for the times shown to the page, and the pause of the expiry watcher. Tests drive all
// three through testing/manual_clock.hpp, so a lease runs out without anyone waiting for it.

#include <chrono>
#include <cstdint>
#include <thread>

namespace corvel::control {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Blocks the calling thread for `pause` of this clock's time.
  virtual void sleep_for(std::chrono::milliseconds pause) const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds pause) const override { std::this_thread::sleep_for(pause); }
};

// Milliseconds since the Unix epoch; 0 for a time before it.
inline std::uint64_t unix_millis(Clock::WallTime time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// a + b, or the largest value when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace corvel::control
