#pragma once
// Starting child programs and ending them with everything they started.
//
//   auto child = process::spawn({.program = "/usr/bin/ls", .argv = {"ls", "-l"},
//                                .env = {"LANG=C.UTF-8"}, .cwd = "/srv/project"});
//
// The child runs in a process group of its own, with exactly the environment given, its signal
// mask cleared and every signal at its default action. It gets exactly its three standard
// streams (and the one descriptor `inherited_fd` may hand on): every other descriptor is closed in
// the child before the program starts, whether or not it was opened close-on-exec. Each pipe is created close-on-exec too, so a child that
// another thread starts meanwhile without this layer inherits none of them.
//
// Unless started with `end_with_program` false (the installer), a child's process tree is ended
// by `end_program` (process/program_end.hpp) if it has not been reaped when the program ends.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <tl/expected.hpp>

#include "os/error.hpp"
#include "os/unique_fd.hpp"

namespace corvel::process {

using os::Error;
using os::ErrorKind;
using os::UniqueFd;

// Where a standard stream of the child goes.
enum class Stdio {
  Null,  // the null device
  Pipe,  // a new pipe; the parent's end is taken with Child::take_stdin/stdout/stderr
};

struct SpawnOptions {
  std::string program;             // absolute path of the program (see ProgramResolver)
  std::vector<std::string> argv;   // the whole argument vector, argv[0] included; empty: {program}
  std::vector<std::string> env;    // "NAME=value" entries: the child's complete environment
  std::optional<std::string> cwd;  // the child's working folder; none: the parent's
  Stdio stdin_mode{Stdio::Null};
  Stdio stdout_mode{Stdio::Pipe};
  Stdio stderr_mode{Stdio::Pipe};
  // Its process tree is killed when the program ends (end_program) while it is not yet reaped.
  bool end_with_program{true};
  // The most writable private memory (RLIMIT_DATA: heap, anonymous mappings, thread stacks) the
  // child may hold; none: the parent's limit. Set as soon as the child has started: what it maps
  // before that is not refused, but every later allocation past the limit is.
  std::optional<std::size_t> data_limit;
  // A descriptor of this program that the child gets as its descriptor 3 (the installer keeps
  // the lock of its update folder this way); none: the child gets only its standard streams.
  std::optional<int> inherited_fd;
};

// One started child. Move-only and not synchronised: share it behind one mutex.
//
// The exit is observed without reaping (`try_wait`), so the process id stays the child's until
// `wait` reaps it, exactly once; `kill_tree` signals only while that has not happened, so it
// never reaches a process that reused the id. A child ended by a signal reports 128 + the signal
// number (137 after `kill_tree`).
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Reaps the child when it has already ended; a child still running is left to run.
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's end of each pipe (an empty UniqueFd for a stream that is not a pipe, or after
  // the first call). The stdin end is non-blocking, for `write_some`.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // The exit code once the child has ended, nothing while it runs. Never reaps.
  tl::expected<std::optional<int>, Error> try_wait();
  // Waits for the end, reaps the child (once) and gives its exit code. Closes the stdin end
  // if it was not taken.
  tl::expected<int, Error> wait();
  // SIGKILL to the child's process group, then to the child itself; nothing once it is reaped.
  // Errors are ignored (the group may be empty, the child may have ended).
  void kill_tree();

  bool reaped() const { return reaped_; }

 private:
  friend tl::expected<Child, Error> spawn(const SpawnOptions& options);
  Child() = default;
  void reap_if_ended();
  // Reaps the child, which has ended: it leaves the program's list of children first, so the
  // program's end never signals a process id that may be reused.
  void reap_ended();

  pid_t pid_{-1};
  bool reaped_{false};
  bool ends_with_program_{false};
  std::optional<int> exit_code_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Starts the child. A NUL byte in the program, an argument, an environment entry or the folder,
// a program path that is not absolute, or an environment entry without "=", is refused with
// InvalidArgument before any system call. Otherwise the system's error (for example NotFound
// for a missing program or working folder) is returned.
tl::expected<Child, Error> spawn(const SpawnOptions& options);

}  // namespace corvel::process
