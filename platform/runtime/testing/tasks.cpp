#include "runtime/testing/tasks.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include "runtime/runtime.hpp"

namespace corvel::runtime::testing {
namespace {

// How many tasks and jobs the pools had started when they were last seen all ended by a wait.
std::atomic<std::size_t> g_waited_for{0};

std::size_t in_flight(const PoolCounts& counts) { return counts.queued + counts.running; }

std::size_t started() { return detail::worker_pool_counts().started + detail::blocking_pool_counts().started; }

// The number of tasks and jobs started so far, at a moment when neither pool holds any; nothing
// while one does. A task may start jobs and a job tasks: the worker pool, seen empty before and
// after the blocking pool was, started nothing in between, so at that moment both were empty.
std::optional<std::size_t> started_when_all_ended() {
  const auto workers = detail::worker_pool_counts();
  const auto jobs = detail::blocking_pool_counts();
  const auto workers_after = detail::worker_pool_counts();
  if (in_flight(workers) != 0 || in_flight(jobs) != 0 || in_flight(workers_after) != 0 ||
      workers_after.started != workers.started) {
    return std::nullopt;
  }
  return workers.started + jobs.started;
}

}  // namespace

bool wait_for_tasks(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto total = started_when_all_ended()) {
      g_waited_for.store(*total);
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TaskCheck::OnTestStart(const ::testing::TestInfo&) { g_waited_for.store(started()); }

void TaskCheck::OnTestEnd(const ::testing::TestInfo& test) {
  const std::size_t not_waited_for = started() - g_waited_for.load();
  if (not_waited_for == 0) return;
  const std::size_t still_going = in_flight(detail::worker_pool_counts()) + in_flight(detail::blocking_pool_counts());
  ADD_FAILURE() << test.test_suite_name() << "." << test.name() << " ended without waiting for " << not_waited_for
                << " task(s) or job(s) it started on the runtime's pools (" << still_going
                << " still queued or running); wait for them with runtime::testing::wait_for_tasks() "
                << "before what they use goes";
  if (!wait_for_tasks()) ADD_FAILURE() << "its tasks were still running a minute later";
}

}  // namespace corvel::runtime::testing
