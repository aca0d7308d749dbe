#include "runtime/runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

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

thread_local std::shared_ptr<const Caller> t_caller;
std::atomic<std::chrono::milliseconds::rep> g_idle_lifetime_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLifetime).count()};

// One job and the caller it belongs to.
struct Work {
  std::shared_ptr<const Caller> caller;
  std::function<void()> job;
};

// A pool that grows by one thread whenever a job arrives and no thread is idle. A thread that
// waits longer than the idle lifetime for a job ends (the pools themselves are never destroyed:
// see `pool()` below).
class GrowablePool {
 public:
  explicit GrowablePool(const char* what) : what_(what) {}

  // Queues `job` for the current caller, starting a thread first when none is idle. A thread that
  // cannot be created leaves the pool as it was: the job is not queued and the error says why.
  tl::expected<void, std::string> submit(std::function<void()> job) {
    Work work{t_caller, std::move(job)};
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
    queue_.push_back(std::move(work));
    ++started_;
    ready_.notify_one();
    return {};
  }

  PoolCounts counts() {
    std::lock_guard lock(mutex_);
    return {threads_, idle_, queue_.size(), running_, started_};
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
      const std::chrono::milliseconds lifetime{g_idle_lifetime_ms.load()};
      const bool found = ready_.wait_for(lock, lifetime, [this] { return !queue_.empty(); });
      --idle_;
      if (!found) {
        --threads_;
        return;
      }
      Work work = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      // A job of a caller that has ended is destroyed unrun (its handle or its call learns so
      // from what it captured).
      if (!work.caller || !work.caller->ended()) {
        CallerScope scope(work.caller);
        try {
          work.job();
        } catch (...) {
          std::fprintf(stderr, "corvel: a %s task threw: %s\n", what_, describe_current_exception().c_str());
        }
      }
      work = {};  // destroy what the job captured before taking the lock again
      lock.lock();
      --running_;
    }
  }

  const char* what_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Work> queue_;
  std::size_t idle_{0};
  std::size_t threads_{0};
  std::size_t running_{0};
  std::size_t started_{0};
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

void set_idle_lifetime(std::chrono::milliseconds lifetime) { g_idle_lifetime_ms.store(lifetime.count()); }

}  // namespace detail

CallerScope::CallerScope(std::shared_ptr<const Caller> caller)
    : previous_(std::exchange(detail::t_caller, std::move(caller))) {}
CallerScope::~CallerScope() { detail::t_caller = std::move(previous_); }

std::shared_ptr<const Caller> current_caller() { return detail::t_caller; }

bool caller_gone() { return detail::t_caller && detail::t_caller->ended(); }

void Turn::lock() {
  std::unique_lock guard(mutex_);
  free_.wait(guard, [this] { return !held_; });
  held_ = true;
}

void Turn::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  free_.notify_one();
}

tl::expected<std::unique_lock<Turn>, std::string> lock_for_caller(Turn& turn) {
  // Waits in slices, so a caller that ends meanwhile stops waiting within one slice.
  constexpr std::chrono::milliseconds kSlice{50};
  std::unique_lock guard(turn.mutex_);
  for (;;) {
    if (caller_gone()) {
      // The turn this waiter may have been woken for goes to the next one.
      guard.unlock();
      turn.free_.notify_one();
      return tl::unexpected(std::string(kCallerGone));
    }
    if (!turn.held_) break;
    turn.free_.wait_for(guard, kSlice);
  }
  turn.held_ = true;
  return std::unique_lock<Turn>(turn, std::adopt_lock);
}

tl::expected<void, std::string> spawn_command_task(std::function<void()> task) {
  return detail::worker_pool().submit(std::move(task));
}

}  // namespace corvel::runtime
