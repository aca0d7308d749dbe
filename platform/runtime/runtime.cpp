#include "runtime/runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

#include <pthread.h>

#include "os/error.hpp"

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

  // Queues `job`, starting a thread first when none is idle. A thread that cannot be created
  // leaves the pool as it was: the job is not queued and the error says why.
  tl::expected<void, std::string> submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (idle_ <= queue_.size()) {
      // Started under the lock, so no running thread can take the job before the start is known
      // to have worked; the new thread waits for the lock and then finds the job queued.
      pthread_t thread;
      if (const int rc = pthread_create(&thread, nullptr, &GrowablePool::thread_main, this); rc != 0) {
        return tl::unexpected(kWorkerStartFailed + os::describe_errno(rc));
      }
      pthread_detach(thread);
      ++threads_;
    }
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return {};
  }

  PoolCounts counts() {
    std::lock_guard lock(mutex_);
    return {threads_, idle_, queue_.size()};
  }

 private:
  static void* thread_main(void* self) {
    static_cast<GrowablePool*>(self)->work();
    return nullptr;
  }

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

tl::expected<void, std::string> submit_blocking(std::function<void()> job) {
  return blocking_pool().submit(std::move(job));
}

PoolCounts worker_pool_counts() { return worker_pool().counts(); }
PoolCounts blocking_pool_counts() { return blocking_pool().counts(); }

}  // namespace detail

tl::expected<void, std::string> spawn_command_task(std::function<void()> task) {
  return detail::worker_pool().submit(std::move(task));
}

}  // namespace corvel::runtime
