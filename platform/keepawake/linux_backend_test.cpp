// The Linux keep-awake backend on this machine's X server (run under Xvfb).
#include "keepawake/linux_backend.hpp"

#include <gtest/gtest.h>

#include "keepawake/testing/display_client.hpp"

namespace corvel::keepawake {
namespace {

TEST(LinuxKeepAwake, HoldsAndReleasesTheRequestOnTheDisplay) {
  LinuxSettings settings = settings_from_environment(os::EnvSnapshot::process());
  ASSERT_TRUE(settings.display.has_value()) << "needs DISPLAY (run under xvfb-run)";
  testing::DisplayClient window;  // the program's window keeps the server from resetting
  ASSERT_TRUE(window.connected());
  auto backend = linux_backend(settings)();
  ASSERT_TRUE(backend->acquire());
  backend->release();
  // A second session asks again on a new connection.
  auto again = linux_backend(settings)();
  ASSERT_TRUE(again->acquire());
  again->release();
}

}  // namespace
}  // namespace corvel::keepawake
