#pragma once
// For tests: every task and blocking job a test starts must have ended before the test's stack
// goes. A task that answered its call is not done yet (it still returns and destroys what it
// captured), so no answer, future or latch can tell a test that its tasks have ended; only the
// pools can. Every test program's main installs `TaskCheck`, which fails a test that started work
// on the pools and did not wait for it with `wait_for_tasks`, and names the test.

#include <chrono>
#include <cstddef>

#include <gtest/gtest.h>

namespace corvel::runtime::testing {

// Waits until no task or job is queued or running on either pool (each one that ran has also
// destroyed what it captured), and counts every one started so far as waited for. False when
// work still runs after `limit`.
[[nodiscard]] bool wait_for_tasks(std::chrono::seconds limit = std::chrono::seconds(60));

// A fixture that waits for the test's work once the test body has ended, before the fixture's
// members go: for tests whose tasks and jobs use only those members. A test whose work uses its
// own locals waits in its body.
class WaitsForTasks : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(wait_for_tasks()); }
};

// Fails each test that ends with tasks or jobs started during it that it did not wait for (run,
// or still queued or running); then waits for them, so that the next test starts with none.
class TaskCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& test) override;
  void OnTestEnd(const ::testing::TestInfo& test) override;
};

}  // namespace corvel::runtime::testing
