#pragma once
// A clock for tests that moves only when the test says so. The expiry watcher pauses on it
// (`sleep_for`, given to the manager as its watcher pause) and wakes when the test has advanced
// it far enough; `pauses_begun` and `wait_for_pauses` let the test step a watcher one check at a
// time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "os/clock.hpp"

namespace corvel::control::testing {

class ManualClock final : public os::Clock {
 public:
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return start_ + offset_;
  }
  std::uint64_t unix_ms() const override {
    std::lock_guard lock(mutex_);
    return wall_start_ms_ +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(offset_).count());
  }
  // Blocks until the clock has moved on by `pause`.
  void sleep_for(std::chrono::milliseconds pause) const {
    std::unique_lock lock(mutex_);
    auto until = offset_ + pause;
    ++pauses_begun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return offset_ >= until; });
  }

  // Moves both clocks forward and wakes the pauses that are over.
  void advance(std::chrono::steady_clock::duration step) {
    {
      std::lock_guard lock(mutex_);
      offset_ += step;
    }
    changed_.notify_all();
  }
  std::chrono::steady_clock::duration elapsed() const {
    std::lock_guard lock(mutex_);
    return offset_;
  }
  // How many pauses have begun so far.
  std::uint64_t pauses_begun() const {
    std::lock_guard lock(mutex_);
    return pauses_begun_;
  }
  // Waits until `count` pauses have begun, or until `give_up` returns true.
  template <class Pred>
  bool wait_for_pauses(std::uint64_t count, Pred give_up) const {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(2), [&] { return pauses_begun_ >= count; })) {
          return true;
        }
      }
      if (give_up()) return false;  // called without the clock's lock: it may read the clock
    }
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::uint64_t pauses_begun_{0};
  Instant start_{std::chrono::steady_clock::now()};
  std::uint64_t wall_start_ms_{1'700'000'000'000};
  std::chrono::steady_clock::duration offset_{};
};

}  // namespace corvel::control::testing
