#pragma once
// The command runtime.
//
// Two growable thread pools live as long as the process:
//   - the worker pool runs command tasks, one task per asynchronous command call
//     (`spawn_command_task`);
//   - the blocking pool runs jobs that wait on dialogs, children or the network (`run_blocking`).
// A pool starts a new thread whenever every thread it has is busy, so a task that waits on a
// job never starves another task. A thread that has found no work for `kIdleLifetime` ends. No
// exception escapes a thread: a task that throws is logged and dropped, a job that throws ends
// its handle with a JoinError. A thread that cannot be created leaves its pool as it was; the
// call that needed it gets `kWorkerStartFailed` followed by the C library's description of the
// error, and nothing throws.
//
// Every task and job belongs to the caller that was current on the thread that started it (a
// `CallerScope`; the shell makes the page that made a call current while it routes the call).
// Work of a caller that has ended is dropped before it runs: a task is destroyed unrun, a job's
// handle ends as cancelled, and `lock_for_caller` gives up waiting for a lock. Work of a caller
// that lives is neither queued nor limited.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace corvel::runtime {

inline constexpr const char* kWorkerStartFailed = "Could not start a worker thread: ";
inline constexpr const char* kCallerGone = "The page that made this call is gone.";
inline constexpr std::chrono::seconds kIdleLifetime{5};

// The life of one caller (a page of the window). `end` may be called from any thread, once or
// more; the work it started and has not yet begun is dropped from then on.
class Caller {
 public:
  void end() { ended_.store(true); }
  bool ended() const { return ended_.load(); }

 private:
  std::atomic<bool> ended_{false};
};

// Makes `caller` the current caller of this thread for the scope's life (nesting restores the
// previous one). Tasks and jobs started meanwhile belong to it, and so does everything they start.
class CallerScope {
 public:
  explicit CallerScope(std::shared_ptr<const Caller> caller);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  std::shared_ptr<const Caller> previous_;
};

// The current caller of this thread (null: none, which never ends).
std::shared_ptr<const Caller> current_caller();
// True when this thread works for a caller that has ended.
bool caller_gone();

// A lock whose waiters can give up: one holder at a time (an MCP server's one request). `lock`
// and `unlock` make it usable with std::lock_guard; `lock_for_caller` waits only while the
// current caller lives.
class Turn {
 public:
  void lock();
  void unlock();

 private:
  friend tl::expected<std::unique_lock<Turn>, std::string> lock_for_caller(Turn& turn);

  std::mutex mutex_;
  std::condition_variable free_;
  bool held_{false};
};

// Takes `turn` for the current caller, waiting as long as it takes while the caller lives; when
// the caller has ended or ends first, gives up with kCallerGone.
[[nodiscard]] tl::expected<std::unique_lock<Turn>, std::string> lock_for_caller(Turn& turn);

// Why a blocking job gave no result.
struct JoinError {
  std::string job;        // the name the job was started with
  bool cancelled{false};  // true: never ran to its end (the pool dropped it); false: it failed
  std::string reason;     // what the job threw, when it failed

  // "job <name> failed: <reason>" or "job <name> was cancelled"
  std::string description() const;
};

// Starts `task` on the worker pool. The task must answer its call itself. When the pool needs a
// new thread and cannot create one, `task` is dropped without running and the error is
// "Could not start a worker thread: <the C library's text>".
[[nodiscard]] tl::expected<void, std::string> spawn_command_task(std::function<void()> task);

// What a pool holds at one moment (for tests and diagnostics).
struct PoolCounts {
  std::size_t threads{0};  // threads started, busy or idle
  std::size_t idle{0};     // threads waiting for a job
  std::size_t queued{0};   // jobs not yet taken by a thread
  std::size_t running{0};  // jobs taken by a thread whose end (what they captured destroyed) is still to come
  std::size_t started{0};  // jobs queued since the process began
};

namespace detail {
tl::expected<void, std::string> submit_blocking(std::function<void()> job);
std::string describe_current_exception();
PoolCounts worker_pool_counts();
PoolCounts blocking_pool_counts();
// How long an idle thread of either pool waits for work before it ends (tests shorten it).
void set_idle_lifetime(std::chrono::milliseconds lifetime);
}  // namespace detail

// The handle of one blocking job. `wait` blocks the calling thread until the job ends and gives
// its result once; later calls give the same result.
template <class T>
class JobHandle {
 public:
  using Result = tl::expected<T, JoinError>;

  explicit JobHandle(std::shared_future<Result> future) : future_(std::move(future)) {}

  Result wait() const { return future_.get(); }

 private:
  std::shared_future<Result> future_;
};

// Runs `job` as one job on the blocking pool. A job that cannot start (no thread could be
// created for it) ends its handle with a failed JoinError whose reason is the start error.
template <class F>
auto run_blocking(std::string name, F job) -> JobHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  using Result = tl::expected<T, JoinError>;

  // The promise is kept by a guard that cancels it if the job is dropped without running.
  struct Slot {
    std::promise<Result> promise;
    std::string name;
    bool settled{false};
    ~Slot() {
      if (!settled) promise.set_value(tl::unexpected(JoinError{name, true, {}}));
    }
  };
  auto slot = std::make_shared<Slot>();
  slot->name = std::move(name);
  std::shared_future<Result> future = slot->promise.get_future().share();

  auto submitted = detail::submit_blocking([slot, job = std::move(job)]() mutable {
    Result result = [&]() -> Result {
      try {
        if constexpr (std::is_void_v<T>) {
          job();
          return {};
        } else {
          return job();
        }
      } catch (...) {
        return tl::unexpected(JoinError{slot->name, false, detail::describe_current_exception()});
      }
    }();
    slot->settled = true;
    slot->promise.set_value(std::move(result));
  });
  if (!submitted) {
    slot->settled = true;
    slot->promise.set_value(tl::unexpected(JoinError{slot->name, false, std::move(submitted.error())}));
  }
  return JobHandle<T>(std::move(future));
}

}  // namespace corvel::runtime
