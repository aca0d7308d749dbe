#include "runtime/runtime.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "os/error.hpp"
#include "runtime/testing/thread_limit.hpp"

namespace corvel::runtime {
namespace {

TEST(RunBlocking, GivesTheJobsValue) {
  auto handle = run_blocking("answer", [] { return 42; });
  auto result = handle.wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(*handle.wait(), 42);  // a second wait gives the same result
}

TEST(RunBlocking, ThrowingJobIsAJoinFailureNamingTheJob) {
  auto result = run_blocking("picker", []() -> int { throw std::runtime_error("boom"); }).wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().cancelled);
  EXPECT_EQ(result.error().description(), "job picker failed: boom");
}

TEST(RunBlocking, VoidJob) {
  std::atomic<bool> ran{false};
  EXPECT_TRUE(run_blocking("void", [&] { ran = true; }).wait().has_value());
  EXPECT_TRUE(ran);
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
}

TEST(Runtime, ThrowingTaskDoesNotStopThePool) {
  ASSERT_TRUE(spawn_command_task([] { throw std::runtime_error("task failure"); }));
  std::promise<void> after;
  ASSERT_TRUE(spawn_command_task([&] { after.set_value(); }));
  after.get_future().get();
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
