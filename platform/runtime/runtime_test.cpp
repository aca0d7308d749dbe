#include "runtime/runtime.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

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
    spawn_command_task([i, &all_jobs_started, &done] {
      auto handle = run_blocking("wait", [i, &all_jobs_started] {
        all_jobs_started.count_down();
        all_jobs_started.wait();  // deadlocks unless every job runs at once
        return i;
      });
      done[i].set_value(*handle.wait());
    });
  }
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(results[i].get(), i);
}

TEST(Runtime, ThrowingTaskDoesNotStopThePool) {
  spawn_command_task([] { throw std::runtime_error("task failure"); });
  std::promise<void> after;
  spawn_command_task([&] { after.set_value(); });
  after.get_future().get();
}

}  // namespace
}  // namespace corvel::runtime
