#pragma once
// For tests in a child process only: caps the process's address space just above what it maps
// now, so that the next thread's stack does not fit and thread creation fails with EAGAIN, while
// small allocations still succeed. The cap is lifted when the object ends.

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>

namespace corvel::runtime::testing {

class NoRoomForThreads {
 public:
  NoRoomForThreads() {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    pthread_attr_t attr;
    std::size_t stack = 0;
    pthread_getattr_default_np(&attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    if (pages == 0 || stack == 0 || getrlimit(RLIMIT_AS, &before_) != 0) return;
    rlimit capped = before_;
    capped.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                      std::min<std::size_t>(stack / 2, std::size_t{1} << 20);
    active_ = setrlimit(RLIMIT_AS, &capped) == 0;
  }
  ~NoRoomForThreads() { lift(); }
  NoRoomForThreads(const NoRoomForThreads&) = delete;
  NoRoomForThreads& operator=(const NoRoomForThreads&) = delete;

  bool active() const { return active_; }
  void lift() {
    if (active_) setrlimit(RLIMIT_AS, &before_);
    active_ = false;
  }

 private:
  rlimit before_{};
  bool active_{false};
};

}  // namespace corvel::runtime::testing
