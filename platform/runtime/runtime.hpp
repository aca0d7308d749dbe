#pragma once
// The command runtime.
//
// Two growable thread pools live as long as the process:
//   - the worker pool runs command tasks, one task per asynchronous command call
//     (`spawn_command_task`);
//   - the blocking pool runs jobs that wait on dialogs, children or the network (`run_blocking`).
// A pool starts a new thread whenever every thread it has is busy, so a task that waits on a
// job never starves another task. No exception escapes a thread: a task that throws is logged
// and dropped, a job that throws ends its handle with a JoinError.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace corvel::runtime {

// Why a blocking job gave no result.
struct JoinError {
  std::string job;       // the name the job was started with
  bool cancelled{false}; // true: never ran to its end (the pool dropped it); false: it failed
  std::string reason;    // what the job threw, when it failed

  // "job <name> failed: <reason>" or "job <name> was cancelled"
  std::string description() const;
};

// Starts `task` on the worker pool. The task must answer its call itself.
void spawn_command_task(std::function<void()> task);

namespace detail {
void submit_blocking(std::function<void()> job);
std::string describe_current_exception();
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

// Runs `job` as one job on the blocking pool.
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

  detail::submit_blocking([slot, job = std::move(job)]() mutable {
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
  return JobHandle<T>(std::move(future));
}

}  // namespace corvel::runtime
