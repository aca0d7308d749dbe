// The Linux keep-awake backend without a usable display: buses that are missing or never answer
// are given up within their time limit and the request is refused.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "keepawake/linux_backend.hpp"

namespace corvel::keepawake {
namespace {

// A unix socket that accepts connections and never says a word.
class SilentBus {
 public:
  SilentBus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvel-bus-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ + "/bus";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentBus() {
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  std::string address() const { return "unix:path=" + path_; }

 private:
  std::string dir_, path_;
  int fd_{-1};
};

TEST(LinuxKeepAwakeLimits, RefusesWithoutADisplayInhibitor) {
  SilentBus silent;
  LinuxSettings settings;
  settings.display = std::nullopt;
  settings.call_limit = std::chrono::milliseconds(100);
  for (auto session : {std::optional<std::string>{}, std::optional<std::string>{"unix:path=/nonexistent/bus"},
                       std::optional<std::string>{silent.address()}}) {
    settings.session_bus_address = session;
    settings.system_bus_address = silent.address();
    auto backend = linux_backend(settings)();
    EXPECT_FALSE(backend->acquire()) << session.value_or("no session bus");
  }
}

TEST(LinuxKeepAwakeLimits, ADisplayThatCannotBeOpenedIsRefused) {
  LinuxSettings settings;
  settings.display = ":9876";
  settings.session_bus_address = std::nullopt;
  settings.system_bus_address = std::nullopt;
  EXPECT_FALSE(linux_backend(settings)()->acquire());
}

TEST(LinuxKeepAwakeLimits, SettingsComeFromTheEnvironmentWithoutLaunchingABus) {
  auto settings = settings_from_environment(
      os::EnvSnapshot::from_entries({"DISPLAY=:7", "DBUS_SESSION_BUS_ADDRESS=autolaunch:", "XDG_RUNTIME_DIR=/nonexistent"}));
  EXPECT_EQ(settings.display, ":7");
  EXPECT_FALSE(settings.session_bus_address.has_value());
  settings = settings_from_environment(os::EnvSnapshot::from_entries({"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=unix:path=/b"}));
  EXPECT_FALSE(settings.display.has_value());
  EXPECT_EQ(settings.session_bus_address, "unix:path=/b");
}

}  // namespace
}  // namespace corvel::keepawake
