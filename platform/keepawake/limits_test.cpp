// The Linux keep-awake backend without a usable display: buses that are missing or never answer
// are given up within their time limit and the request is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "keepawake/linux_backend.hpp"
#include "os/testing/temp_folder.hpp"

namespace corvel::keepawake {
namespace {

// A unix socket that accepts connections and never says a word.
class SilentBus {
 public:
  SilentBus() {
    path_ = (dir_ / "bus").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentBus() { ::close(fd_); }
  std::string address() const { return "unix:path=" + path_; }

 private:
  os::testing::TempFolder dir_{"corvel-bus"};
  std::string path_;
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

// A display that accepts connections and never writes a byte (a stale forwarded display): on
// this machine's socket for display number N, and over TCP.
class MuteDisplay {
 public:
  // The first display number without a socket, from 900 on.
  static MuteDisplay local() {
    std::filesystem::create_directories("/tmp/.X11-unix");
    for (int number = 900;; ++number) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
      if (std::filesystem::exists(std::filesystem::symlink_status(path))) continue;
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path.copy(address.sun_path, sizeof(address.sun_path) - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        continue;
      }
      EXPECT_EQ(::listen(fd, 8), 0);
      return MuteDisplay(fd, ":" + std::to_string(number) + ".0", path);
    }
  }
  static MuteDisplay tcp() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return MuteDisplay(fd, "localhost:" + std::to_string(ntohs(address.sin_port) - 6000), "");
  }
  MuteDisplay(MuteDisplay&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)), path_(std::move(other.path_)) {}
  ~MuteDisplay() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  const std::string& name() const { return name_; }

 private:
  MuteDisplay(int fd, std::string name, std::string path) : fd_(fd), name_(std::move(name)), path_(std::move(path)) {}
  int fd_;
  std::string name_, path_;
};

// Each start answers within the call limit (well inside the two seconds a start may take), the
// second one too; the backend is made and destroyed on its own thread, as a session does.
TEST(LinuxKeepAwakeLimits, AMuteDisplayIsGivenUpWithinTheLimit) {
  MuteDisplay displays[] = {MuteDisplay::local(), MuteDisplay::tcp()};
  for (const auto& display : displays) {
    LinuxSettings settings;
    settings.display = display.name();
    settings.session_bus_address = std::nullopt;
    settings.system_bus_address = std::nullopt;
    settings.call_limit = std::chrono::milliseconds(300);
    for (int start = 1; start <= 2; ++start) {
      const auto begun = std::chrono::steady_clock::now();
      bool held = true;
      std::thread([&] { held = linux_backend(settings)()->acquire(); }).join();
      const auto took = std::chrono::steady_clock::now() - begun;
      EXPECT_FALSE(held) << display.name();
      EXPECT_GE(took, std::chrono::milliseconds(250)) << display.name() << ": the display was reached";
      EXPECT_LT(took, std::chrono::milliseconds(1500)) << display.name() << " start " << start;
    }
  }
}

TEST(LinuxKeepAwakeLimits, SettingsComeFromTheEnvironmentWithoutLaunchingABus) {
  auto settings = settings_from_environment(os::EnvSnapshot::from_entries(
      {"DISPLAY=:7", "DBUS_SESSION_BUS_ADDRESS=autolaunch:", "XDG_RUNTIME_DIR=/nonexistent"}));
  EXPECT_EQ(settings.display, ":7");
  EXPECT_FALSE(settings.session_bus_address.has_value());
  settings =
      settings_from_environment(os::EnvSnapshot::from_entries({"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=unix:path=/b"}));
  EXPECT_FALSE(settings.display.has_value());
  EXPECT_EQ(settings.session_bus_address, "unix:path=/b");
}

}  // namespace
}  // namespace corvel::keepawake
