// The Linux keep-awake backend on this machine's X server (run under Xvfb).
#include "keepawake/linux_backend.hpp"

#include <gtest/gtest.h>

namespace corvel::keepawake {
namespace {

TEST(LinuxKeepAwake, HoldsAndReleasesTheRequestOnTheDisplay) {
  LinuxSettings settings = settings_from_environment();
  ASSERT_TRUE(settings.display.has_value()) << "needs DISPLAY (run under xvfb-run)";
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
