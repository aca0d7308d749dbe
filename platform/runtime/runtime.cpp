#include "runtime/runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace corvel::runtime {

std::string JoinError::description() const {
  if (cancelled) return "job " + job + " was cancelled";
  return "job " + job + " failed: " + (reason.empty() ? std::string("unknown error") : reason);
}

namespace detail {

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

// A pool that grows by one thread whenever a job arrives and no thread is idle. Threads stay
// for the life of the process (the pools are never destroyed: see `pool()` below).
class GrowablePool {
 public:
  explicit GrowablePool(const char* what) : what_(what) {}

  void submit(std::function<void()> job) {
    bool start_thread = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      if (idle_ < queue_.size()) {
        ++threads_;
        start_thread = true;
      }
    }
    if (start_thread) {
      std::thread(&GrowablePool::work, this).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        std::fprintf(stderr, "corvel: a %s task threw: %s\n", what_,
                     describe_current_exception().c_str());
      }
      job = nullptr;  // destroy what the job captured before taking the lock again
      lock.lock();
    }
  }

  const char* what_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_{0};
  std::size_t threads_{0};
};

// Leaked on purpose: detached threads use the pools until the process ends.
GrowablePool& worker_pool() {
  static auto* pool = new GrowablePool("command");
  return *pool;
}
GrowablePool& blocking_pool() {
  static auto* pool = new GrowablePool("blocking");
  return *pool;
}

}  // namespace

void submit_blocking(std::function<void()> job) { blocking_pool().submit(std::move(job)); }

}  // namespace detail

void spawn_command_task(std::function<void()> task) {
  detail::worker_pool().submit(std::move(task));
}

}  // namespace corvel::runtime
