// The real corvel program end to end under a display, driven through its real page and bridge
// by a test-build driver script (CORVEL_TEST_DRIVER).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "program_run.hpp"

namespace corvel {
namespace {

// run_program hands this list to posix_spawn as the whole environment, so the child inherits
// nothing and needs each display variable copied in.
std::vector<std::string> display_env(const std::string& driver) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1",
                                  "CORVEL_TEST_DRIVER=" + std::string(CORVEL_TEST_DRIVERS) + "/" + driver};
  // An unset variable is left out instead of passed on empty; getenv gives null for it, which must
  // not reach the string.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "HOME", "XDG_RUNTIME_DIR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

TEST(Program, ThePageReachesTheNativeSideThroughTheBridge) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "this test needs a display";
  auto run = testing::run_program({"corvel"}, display_env("bridge_driver.js"));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // With exceptions off, malformed output yields a discarded value, so the next assertion fails
  // and prints it.
  auto report = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  // On this non-const object, [] inserts null for a missing key, so an absent field fails its own
  // comparison and the later ones still run.
  EXPECT_EQ(report["href"], "corvel://localhost/app.html");
  EXPECT_EQ(report["isDesktop"], nlohmann::json({{"ok", true}}));
  // startup_test.cpp expects the same 0.5.0 in its smoke-test line; a version change must update
  // both.
  EXPECT_EQ(report["version"], nlohmann::json({{"ok", "0.5.0"}}));
  EXPECT_EQ(report["unknown"], nlohmann::json({{"error", "Command Is_Desktop not found"}}));
  EXPECT_EQ(report["missingKey"], nlohmann::json({{"error",
                                                   "invalid args `url` for command `open_external_url`: command "
                                                   "open_external_url missing required key url"}}));
  EXPECT_EQ(report["opener"],
            nlohmann::json(
                {{"error", "Command opener:open_url is not allowed for this window by Corvel's permissions."}}));
  EXPECT_EQ(report["event"], nlohmann::json({{"event", "corvel://update-progress"}, {"phase", "started"}}));
  // Numbers compare by value: 1100.0 would match, 1100.5 would not.
  EXPECT_EQ(report["window"], nlohmann::json({{"title", "Corvel"}, {"width", 1100}, {"height", 760}}));
  EXPECT_EQ(report["title"], "Corvel");
}

}  // namespace
}  // namespace corvel
