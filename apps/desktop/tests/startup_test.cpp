// The release smoke test and the start-up failures of the real corvel program.
#include <gtest/gtest.h>

#include "program_run.hpp"

namespace corvel {
namespace {

using testing::run_program;
using testing::Stdout;

const std::string kLine = "corvel-desktop-release-smoke:0.5.0\n";
// No display: a normal start ends with status 101 (a failed run), so these runs never open a
// window and tell a normal start from the smoke test.
const std::vector<std::string> kNoDisplay = {"PATH=/usr/bin:/bin", "GSETTINGS_BACKEND=memory"};

struct ArgumentCase {
  const char* what;
  std::vector<std::string> argv;  // the program's own name first
  bool smoke_test;
};

class SmokeTestWalk : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(SmokeTestWalk, AnswersOnlyTheExactArgument) {
  const auto& c = GetParam();
  auto run = run_program(c.argv, kNoDisplay);
  if (c.smoke_test) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kLine);
    EXPECT_EQ(run.out.size(), 35u);
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("running the application failed"), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, SmokeTestWalk,
    ::testing::Values(
        ArgumentCase{"alone", {"corvel", "--corvel-release-smoke-test"}, true},
        ArgumentCase{"among others", {"corvel", "--verbose", "--corvel-release-smoke-test", "x"}, true},
        ArgumentCase{"twice", {"corvel", "--corvel-release-smoke-test", "--corvel-release-smoke-test"}, true},
        ArgumentCase{"as the program name", {"--corvel-release-smoke-test"}, true},
        ArgumentCase{"with a value", {"corvel", "--corvel-release-smoke-test=1"}, false},
        ArgumentCase{"in capitals", {"corvel", "--CORVEL-RELEASE-SMOKE-TEST"}, false},
        ArgumentCase{"one dash", {"corvel", "-corvel-release-smoke-test"}, false},
        ArgumentCase{"a leading blank", {"corvel", " --corvel-release-smoke-test"}, false},
        ArgumentCase{"none", {"corvel"}, false}, ArgumentCase{"another argument", {"corvel", "--help"}, false}),
    [](const auto& param_info) {
      std::string name = param_info.param.what;
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(SmokeTestOutput, AFailedWriteIsFatal) {
  auto full = run_program({"corvel", "--corvel-release-smoke-test"}, kNoDisplay, Stdout::dev_full);
  EXPECT_EQ(full.status, 101);
  EXPECT_NE(full.err.find("stdout"), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;

  // A pipe without reader: SIGPIPE is ignored, so the write fails and the stop is the fatal one.
  auto closed = run_program({"corvel", "--corvel-release-smoke-test"}, kNoDisplay, Stdout::closed_pipe);
  EXPECT_EQ(closed.status, 101);
  EXPECT_NE(closed.err.find("Broken pipe"), std::string::npos) << closed.err;
}

}  // namespace
}  // namespace corvel
