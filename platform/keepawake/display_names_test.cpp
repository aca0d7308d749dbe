// Keep-awake on every display name that X clients accept, against an X server of the test's own
// that also listens on TCP.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "keepawake/linux_backend.hpp"

// POSIX leaves this declaration to the program; it is used to pass the test's own environment to
// the server.
extern char** environ;

namespace corvel::keepawake {
namespace {

// An Xvfb on a display number it picks itself (-displayfd), listening on TCP too; nothing when
// it cannot be started.
class TcpDisplay {
 public:
  // The server writes its number and a newline to descriptor 3 once it is ready for connections,
  // so a number also means that clients may connect. Reading stops at the newline, at end of file
  // if the server dies, or after 20 seconds without a byte.
  static std::optional<TcpDisplay> start() {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb",     "-displayfd", "3", "-listen", "tcp",
                                     "-noreset", "-screen",    "0", "64x64x24"};
    // The pointers refer into `args`, which must stay unchanged until the spawn call has returned.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    pollfd entry{fds[0], POLLIN, 0};
    char c = 0;
    while (spawned == 0 && ::poll(&entry, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (spawned != 0) return std::nullopt;
    // The server started but gave no number; it is killed and reaped so that no process stays
    // behind.
    if (number.empty()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    return TcpDisplay(pid, number);
  }
  // The source is left with pid -1, so one destructor alone stops the server.
  TcpDisplay(TcpDisplay&& other) noexcept : pid_(std::exchange(other.pid_, -1)), number_(other.number_) {}
  ~TcpDisplay() {
    // A pid of -1 must not reach `kill`, where it means every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& number() const { return number_; }

 private:
  TcpDisplay(pid_t pid, std::string number) : pid_(pid), number_(std::move(number)) {}
  pid_t pid_;
  std::string number_;
};

// Creating an IPv6 socket can succeed where ::1 is not configured, so the address is also bound;
// the zero port lets the kernel pick a free one.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

struct DisplayCase {
  const char* form;  // "N" stands for the display number, "HOST" for this machine's name
  bool held;
  bool ipv6{false};  // needs the IPv6 loopback address
};

// With display 99 on a machine called box, "unix/HOST:N" is tried as "unix/box:99". The rows
// marked false must be refused.
const DisplayCase kDisplayCases[] = {
    {":N", true},
    {":N.0", true},
    {"unix:N", true},
    {"unix/:N", true},
    {"unix/HOST:N", true},
    {"localhost:N", true},
    {"127.0.0.1:N", true},
    {"HOST:N", true},  // this machine's name, as /etc/hosts gives it
    {"tcp/HOST:N", true},
    {"tcp/localhost:N", true},
    {"inet/localhost:N", true},
    {"[::1]:N", true, true},
    {"inet6/[::1]:N", true, true},
    {"tcp/:N", false},
    {"decnet/HOST:N", false},
    {"no-such-host.invalid:N", false},
};

TEST(KeepAwakeDisplayNames, EveryFormThatXClientsAcceptIsHeld) {
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "needs Xvfb";
  auto display = TcpDisplay::start();
  ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
  // One byte is held back from `gethostname`, so the name ends in a zero even if it was cut short.
  char hostname[256] = {};
  ASSERT_EQ(::gethostname(hostname, sizeof hostname - 1), 0);
  const bool ipv6 = has_ipv6_loopback();
  for (const auto& c : kDisplayCases) {
    std::string name = c.form;
    if (auto at = name.find("HOST"); at != std::string::npos) name.replace(at, 4, hostname);
    // Searching from the end finds the display number's N even when the host name has one: for
    // host NODE, "tcp/NODE:N" becomes "tcp/NODE:99".
    name.replace(name.rfind('N'), 1, display->number());
    SCOPED_TRACE(name);
    if (c.ipv6 && !ipv6) continue;
    LinuxSettings settings;
    settings.display = name;
    // With neither bus configured, the answer of `acquire` depends on the X display name alone.
    settings.session_bus_address = std::nullopt;
    settings.system_bus_address = std::nullopt;
    auto backend = linux_backend(settings)();
    EXPECT_EQ(backend->acquire(), c.held);
    if (c.held) backend->release();
  }
}

}  // namespace
}  // namespace corvel::keepawake
