#pragma once
// The child-process seam of the MCP client: a server runs as a child in a process group of its
// own, with exactly the environment it is given, its standard input and output on pipes and its
// standard error on the null device. Waiting on the pipes is done together with a stop signal,
// so a stop wakes every thread that waits on a server.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace corvel::mcp::process {

// A flag that, once raised, stays raised and makes its descriptor readable for poll.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise();
  bool raised() const;
  int fd() const { return fd_; }

 private:
  int fd_{-1};
};

// A file descriptor closed when its owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_{-1};
};

// The folders searched for a bare program name after the child's PATH and before the program's
// own PATH: the program's own folder, /usr/bin, /bin.
std::vector<std::filesystem::path> default_fixed_folders();

// The absolute path that runs for `command`: a name holding "/" is taken as it is; a bare name is
// searched for in `child_path`, then `fixed_folders`, then `own_path` (absolute folders only).
// Fails with the errno of the failed search (ENOENT).
tl::expected<std::string, int> resolve_program(const std::string& command, const std::optional<std::string>& child_path,
                                               const std::vector<std::filesystem::path>& fixed_folders,
                                               const std::optional<std::string>& own_path);

class Child {
 public:
  // Starts `program` (absolute or relative path) with `argv` (argv[0] included) and exactly the
  // entries of `environment` ("NAME=value"). Our end of standard input is non-blocking. Fails
  // with the errno of the failed start.
  static tl::expected<Child, int> spawn(const std::string& program, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& environment);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }

  // SIGKILL to the child's process group, then to the child, then waits for the child and reaps
  // it. Does nothing once the child was reaped.
  void kill_tree();

 private:
  Child(pid_t pid, Fd in, Fd out) : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)) {}

  pid_t pid_{-1};
  bool reaped_{false};
  Fd stdin_;
  Fd stdout_;
};

enum class Wait { ready, stopped };

// Waits until `fd` can be read (or has hung up or failed) or `stop` is raised.
Wait wait_readable(int fd, const StopSignal& stop);

// Writes all of `bytes` to the non-blocking `fd`, waiting for room together with `stop`. Gives the
// errno of a failed write; ECANCELED when `stop` was raised first.
tl::expected<void, int> write_all(int fd, std::string_view bytes, const StopSignal& stop);

// Reads at most `size` bytes; 0 at the end. Gives the errno of a failed read.
tl::expected<std::size_t, int> read_some(int fd, char* buffer, std::size_t size);

// The system's description of an errno value.
std::string describe(int error);

}  // namespace corvel::mcp::process
