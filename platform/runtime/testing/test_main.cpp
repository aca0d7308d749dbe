// The main of every test program: GoogleTest's, with the check that no test leaves work running
// on the runtime's pools.
#include <gtest/gtest.h>

#include "runtime/testing/tasks.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // After the default printer: a listener's failures are printed with the test they fail.
  ::testing::UnitTest::GetInstance()->listeners().Append(new corvel::runtime::testing::TaskCheck);
  return RUN_ALL_TESTS();
}
