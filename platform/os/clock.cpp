/*
 * Reads the steady and system clocks, either directly or with a shared millisecond offset added.
 * Both wall-clock readings go through one helper, and the offset is atomic, so threads may advance
 * and read it concurrently.
 */
#include "os/clock.hpp"

namespace corvel::os {
namespace {

std::uint64_t wall_ms_plus(std::int64_t offset_ms) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      offset_ms;
  // Clamped before the cast: -10'000 would otherwise wrap to a huge unsigned value.
  return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
}

}  // namespace

Clock::Instant RealClock::now() const { return std::chrono::steady_clock::now(); }

std::uint64_t RealClock::unix_ms() const { return wall_ms_plus(0); }

std::shared_ptr<const Clock> real_clock() {
  static const auto clock = std::make_shared<const RealClock>();
  return clock;
}

Clock::Instant OffsetClock::now() const {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms_.load());
}

std::uint64_t OffsetClock::unix_ms() const { return wall_ms_plus(offset_ms_.load()); }

void OffsetClock::advance(std::chrono::milliseconds by) { offset_ms_.fetch_add(by.count()); }

}  // namespace corvel::os
