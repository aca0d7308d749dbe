/*
 * Checks that the Builder keeps managed objects by type: different types live side by side, and a
 * second object of one type ends the process.
 */
#include "shell/builder.hpp"

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

struct ControlState {
  int value = 0;
};
struct OtherState {};

TEST(Builder, KeepsOneSharedObjectPerType) {
  Builder builder;
  builder.manage(std::make_shared<ControlState>(ControlState{7})).manage(std::make_shared<OtherState>());
  EXPECT_EQ(builder.managed().get<ControlState>().value, 7);
  EXPECT_NE(builder.managed().find<OtherState>(), nullptr);
}

TEST(BuilderDeathTest, ASecondObjectOfOneTypeIsFatalAndNamesIt) {
  // This style starts the test program afresh for the dying statement, which avoids forking with
  // other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Builder builder;
        builder.manage(std::make_shared<ControlState>()).manage(std::make_shared<ControlState>());
      },
      ::testing::ExitedWithCode(101), "ControlState");
}

}  // namespace
}  // namespace corvel::shell
