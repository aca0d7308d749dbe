#include "runtime/runtime.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "os/error.hpp"
#include "runtime/testing/tasks.hpp"
#include "runtime/testing/thread_limit.hpp"

namespace corvel::runtime {
namespace {

TEST(RunBlocking, GivesTheJobsValue) {
  auto handle = run_blocking("answer", [] { return 42; });
  auto result = handle.wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(*handle.wait(), 42);  // a second wait gives the same result
  EXPECT_TRUE(testing::wait_for_tasks());
}

TEST(RunBlocking, ThrowingJobIsAJoinFailureNamingTheJob) {
  auto result = run_blocking("picker", []() -> int { throw std::runtime_error("boom"); }).wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().cancelled);
  EXPECT_EQ(result.error().description(), "job picker failed: boom");
  EXPECT_TRUE(testing::wait_for_tasks());
}

TEST(RunBlocking, VoidJob) {
  std::atomic<bool> ran{false};
  EXPECT_TRUE(run_blocking("void", [&] { ran = true; }).wait().has_value());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(testing::wait_for_tasks());
}

TEST(JoinError, CancelledDescription) {
  EXPECT_EQ((JoinError{"dialog", true, {}}).description(), "job dialog was cancelled");
}

// Tasks that each wait on a job must all make progress: the pools grow instead of queueing.
TEST(Runtime, ManyTasksWaitingOnJobsAllFinish) {
  constexpr int kTasks = 32;
  std::latch all_jobs_started(kTasks);
  std::vector<std::promise<int>> done(kTasks);
  std::vector<std::future<int>> results;
  for (auto& p : done) results.push_back(p.get_future());
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(spawn_command_task([i, &all_jobs_started, &done] {
      auto handle = run_blocking("wait", [i, &all_jobs_started] {
        all_jobs_started.count_down();
        all_jobs_started.wait();  // deadlocks unless every job runs at once
        return i;
      });
      done[i].set_value(*handle.wait());
    }));
  }
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(results[i].get(), i);
  EXPECT_TRUE(testing::wait_for_tasks());
}

TEST(Runtime, ThrowingTaskDoesNotStopThePool) {
  ASSERT_TRUE(spawn_command_task([] { throw std::runtime_error("task failure"); }));
  std::promise<void> after;
  ASSERT_TRUE(spawn_command_task([&] { after.set_value(); }));
  after.get_future().get();
  EXPECT_TRUE(testing::wait_for_tasks());
}

// Work of a caller that has ended never runs; what it captured is released, so its call learns it.
TEST(Caller, WorkOfAnEndedCallerIsDroppedUnrun) {
  auto caller = std::make_shared<Caller>();
  CallerScope scope(caller);
  caller->end();
  std::atomic<bool> ran{false};
  auto job = run_blocking("late", [&] { ran = true; }).wait();
  ASSERT_FALSE(job.has_value());
  EXPECT_TRUE(job.error().cancelled);

  std::promise<void> released;
  auto guard = std::shared_ptr<void>(nullptr, [&](void*) { released.set_value(); });
  ASSERT_TRUE(spawn_command_task([&ran, guard = std::move(guard)] { ran = true; }));
  released.get_future().get();
  EXPECT_TRUE(testing::wait_for_tasks());
  EXPECT_FALSE(ran);
}

// A task's caller is current in the task and in every job it starts; a thread without a caller
// works for none.
TEST(Caller, WorkCarriesItsCallerAcrossThePools) {
  EXPECT_EQ(current_caller(), nullptr);
  auto caller = std::make_shared<Caller>();
  std::promise<std::shared_ptr<const Caller>> seen;
  {
    CallerScope scope(caller);
    ASSERT_TRUE(spawn_command_task(
        [&seen] { seen.set_value(*run_blocking("nested", [] { return current_caller(); }).wait()); }));
  }
  EXPECT_EQ(current_caller(), nullptr);
  EXPECT_EQ(seen.get_future().get(), caller);
  EXPECT_EQ(*run_blocking("none", [] { return current_caller(); }).wait(), nullptr);
  EXPECT_TRUE(testing::wait_for_tasks());
}

// Waiting for a lock: a living caller waits as long as it takes; one that ends stops waiting.
TEST(Caller, LockForCallerGivesUpWhenTheCallerEnds) {
  Turn server;
  std::unique_lock busy(server);
  auto living = std::make_shared<Caller>();
  auto leaving = std::make_shared<Caller>();
  std::latch waiting(2);
  auto wait_as = [&server, &waiting](std::shared_ptr<Caller> caller) {
    CallerScope scope(std::move(caller));
    return run_blocking("call", [&server, &waiting]() -> std::string {
      waiting.count_down();
      auto lock = lock_for_caller(server);
      return lock ? "ran" : lock.error();
    });
  };
  auto kept = wait_as(living);
  auto dropped = wait_as(leaving);
  waiting.wait();
  leaving->end();
  EXPECT_EQ(*dropped.wait(), kCallerGone);
  busy.unlock();
  EXPECT_EQ(*kept.wait(), "ran");
  EXPECT_TRUE(testing::wait_for_tasks());
}

// Idle threads end after the idle lifetime, so a burst leaves no threads behind.
TEST(Runtime, IdleThreadsEnd) {
  detail::set_idle_lifetime(std::chrono::milliseconds(50));
  constexpr int kJobs = 24;
  std::latch together(kJobs);
  std::vector<JobHandle<void>> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(run_blocking("burst", [&together] { together.arrive_and_wait(); }));
  for (auto& job : jobs) ASSERT_TRUE(job.wait().has_value());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (detail::blocking_pool_counts().threads != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(detail::blocking_pool_counts().threads, 0u);
  detail::set_idle_lifetime(kIdleLifetime);
  EXPECT_EQ(*run_blocking("after", [] { return 7; }).wait(), 7);
  EXPECT_TRUE(testing::wait_for_tasks());
}

// The check every test program runs after each test: work the test did not wait for fails it by
// name, whether that work still runs or has ended by chance; work it waited for passes.
TEST(TaskCheck, FailsATestThatDidNotWaitForItsWork) {
  const auto& test = *::testing::UnitTest::GetInstance()->current_test_info();
  testing::TaskCheck check;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(spawn_command_task([released] { released.wait(); }));
  EXPECT_NONFATAL_FAILURE(
      {
        release.set_value();
        check.OnTestEnd(test);
      },
      "TaskCheck.FailsATestThatDidNotWaitForItsWork ended without waiting for 1 task(s) or job(s) it started");

  ASSERT_TRUE(spawn_command_task([] {}));
  EXPECT_EQ(*run_blocking("awaited", [] { return 1; }).wait(), 1);
  ASSERT_TRUE(testing::wait_for_tasks());
  check.OnTestEnd(test);  // nothing left: no failure
}

// A job whose thread cannot be created ends its handle with a failure that says why, and the pool
// stays as it was. In a fresh child process, where no pool thread exists yet.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
TEST(RunBlocking, AJobWithoutAThreadIsAJoinFailure) {
  GTEST_SKIP() << "the sanitizers' own mappings do not leave an address-space limit to test with";
}
#else
int run_without_a_thread() {
  testing::NoRoomForThreads cap;
  if (!cap.active()) return 2;
  auto result = run_blocking("picker", [] { return 1; }).wait();
  const auto counts = detail::blocking_pool_counts();
  cap.lift();
  const std::string expected = std::string("job picker failed: ") + kWorkerStartFailed + os::describe_errno(EAGAIN);
  if (result || result.error().cancelled || result.error().description() != expected) {
    std::fprintf(stderr, "got %s\n", result ? "a value" : result.error().description().c_str());
    return 3;
  }
  if (counts.threads != 0 || counts.queued != 0) return 4;
  return run_blocking("picker", [] { return 1; }).wait().value_or(0) == 1 ? 0 : 5;
}

TEST(RunBlocking, AJobWithoutAThreadIsAJoinFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(run_without_a_thread()), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace corvel::runtime
