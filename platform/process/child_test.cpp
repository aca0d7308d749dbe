/*
 * Runs real system programs such as env, cat, grep and a shell, and checks what they received and
 * how they ended. The helper start turns options into a live Child, and run goes on to collect its
 * two outputs and exit code, so simple cases compare only a Captured. The other tests keep the
 * Child and follow its life: they take its streams, poll or kill it, then reap it with wait.
 * Refused starts are checked on the error that spawn returns, with no Child at all.
 */
#include "process/child.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/testing/temp_folder.hpp"
#include "process/signals.hpp"
#include "process/test_support.hpp"

namespace corvel::process {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::has_ended;
using testing::read_line;
using testing::read_to_end;

// A failed spawn is recorded with its message first; value() on the empty result then throws, so
// the test does not go on without a child.
Child start(SpawnOptions options) {
  auto child = spawn(options);
  if (!child) ADD_FAILURE() << "spawn " << options.program << ": " << child.error().message;
  return std::move(child).value();
}

struct Captured {
  std::string out, err;
  int code;
};

// Standard output is drained before the wait: a child blocked on a full pipe would never end, and
// wait would never return.
Captured run(SpawnOptions options) {
  Child child = start(std::move(options));
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  // A stream that is not a pipe counts as empty text. The code stays -1 if wait fails, which no
  // exit status from 0 to 255 can equal.
  Captured result{out ? read_to_end(out.get()) : "", err ? read_to_end(err.get()) : "", -1};
  auto code = child.wait();
  EXPECT_TRUE(code) << code.error().message;
  result.code = code.value_or(-1);
  return result;
}

class TempDir : public ::testing::Test {
 protected:
  os::testing::TempFolder scratch_{"corvel-child"};
  // Initialised from scratch_, so scratch_ must stay declared above it.
  const fs::path dir_ = scratch_.path();
};

TEST(Spawn, ChildGetsExactlyTheEnvironmentGiven) {
  // Only the first equals sign separates name from value, so C holds "x=y", and an empty value
  // still counts as an entry.
  const auto r = run({.program = "/usr/bin/env", .argv = {"env"}, .env = {"A=1", "B=two words", "EMPTY=", "C=x=y"}});
  EXPECT_EQ(r.out, "A=1\nB=two words\nEMPTY=\nC=x=y\n");
  EXPECT_EQ(r.code, 0);
  // With no entries given the child prints nothing, which shows that it does not inherit this
  // process's environment.
  EXPECT_EQ(run({.program = "/usr/bin/env"}).out, "");  // argv defaults to {program}
}

TEST(Spawn, StreamsArgumentsAndExitCode) {
  // The second "sh" becomes $0; the three arguments after it are printed with a bar behind each:
  // "a b|", "|" and "*|". A split at the space, a dropped empty argument or an expanded star would
  // change that text.
  const auto r = run(
      {.program = "/bin/sh", .argv = {"sh", "-c", "printf '%s|' \"$@\"; echo err >&2; exit 3", "sh", "a b", "", "*"}});
  EXPECT_EQ(r.out, "a b||*|");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.code, 3);
}

TEST(Spawn, NullStreamsAndStdinPipe) {
  // Standard input from the null device: cat ends at once; output to the null device: no pipe.
  Child quiet = start({.program = "/usr/bin/cat", .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
  EXPECT_FALSE(quiet.take_stdout());
  EXPECT_FALSE(quiet.take_stdin());
  EXPECT_EQ(quiet.wait(), 0);

  Child cat = start({.program = "/usr/bin/cat", .stdin_mode = Stdio::Pipe});
  auto in = cat.take_stdin();
  auto out = cat.take_stdout();
  ASSERT_TRUE(in && out);
  ASSERT_EQ(::write(in.get(), "hello", 5), 5);
  // Closes the only write end held here. Without it cat would keep waiting for input and the read
  // below would never reach the end.
  in.reset();
  EXPECT_EQ(read_to_end(out.get()), "hello");
  EXPECT_EQ(cat.wait(), 0);
}

TEST_F(TempDir, WorkingFolderIsApplied) {
  fs::create_directory(dir_ / "sub");
  // The environment is empty, so pwd has no PWD variable to rely on and has to ask the system
  // where it is.
  const auto r = run({.program = "/bin/pwd", .cwd = (dir_ / "sub").string()});
  EXPECT_EQ(r.out, (dir_ / "sub").string() + "\n");
}

// These failures come from the system while the child is being started, yet they must arrive as
// spawn's own error and not as the exit code of a child.
TEST_F(TempDir, SystemErrorsOfTheStart) {
  // The temporary stream closes at the end of this statement. The file serves twice: as a working
  // folder that is no folder, and as a program without execute permission.
  std::ofstream(dir_ / "file") << "x";
  const struct {
    SpawnOptions options;
    ErrorKind kind;
  } cases[] = {
      {{.program = (dir_ / "absent").string()}, ErrorKind::NotFound},
      {{.program = "/bin/pwd", .cwd = (dir_ / "absent").string()}, ErrorKind::NotFound},
      {{.program = "/bin/pwd", .cwd = (dir_ / "file").string()}, ErrorKind::NotADirectory},
      {{.program = (dir_ / "file").string()}, ErrorKind::PermissionDenied},  // not executable
  };
  for (const auto& c : cases) {
    auto child = spawn(c.options);
    ASSERT_FALSE(child) << c.options.program;
    EXPECT_EQ(child.error().kind, c.kind) << child.error().message;
  }
}

// A C string ends at its first NUL, so the system would see a shortened value: the entry "A=a\0b"
// would arrive as "A=a". A relative or empty program path and an entry without an equals sign are
// refused in the same way.
TEST(Spawn, RefusesNulAndMalformedInputBeforeStarting) {
  // The explicit length keeps all three bytes; built from the literal alone, the string would be
  // just "a".
  const std::string nul("a\0b", 3);
  const SpawnOptions cases[] = {
      {.program = "/usr/bin/env" + nul},
      {.program = "/usr/bin/env", .argv = {"env", nul}},
      {.program = "/usr/bin/env", .env = {"A=" + nul}},
      {.program = "/usr/bin/env", .cwd = "/tmp/" + nul},
      {.program = "usr/bin/env"},
      {.program = ""},
      {.program = "/usr/bin/env", .env = {"NOEQUALS"}},
  };
  for (const auto& options : cases) {
    auto child = spawn(options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(child.error().code, EINVAL);
    EXPECT_NE(child.error().message.find("Invalid argument"), std::string::npos);
  }
}

TEST(Spawn, OwnProcessGroupAndCleanSignalState) {
  ignore_sigpipe();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  // A new process inherits the signal mask of the thread that starts it, so SIGUSR2 is blocked
  // here just for the start and would show up in the child's SigBlk line if it were passed on.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  Child child = start({.program = "/usr/bin/grep", .argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // A group id equal to the process id means the child leads its own group. The child is not
  // reaped yet, so the id is still valid even if grep has already ended.
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  auto out = child.take_stdout();
  const std::string status = read_to_end(out.get());
  // Two lines of 25 characters: a 7-character label with its colon, a tab, 16 hex digits and a
  // newline. The digits of the second line therefore start at 25 + 8 = 33.
  ASSERT_EQ(status.size(), 50u) << status;
  EXPECT_EQ(status.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // Signals 1 to 31 (SIGPIPE included, which this process ignores) are at their defaults. The C
  // library's two internal real-time signals (32, 33) are left ignored by its spawn, harmlessly:
  // every program's C library installs its own handlers for them.
  const auto ignored = std::stoull(status.substr(33, 16), nullptr, 16);
  // Signal n is bit n - 1 of the mask, so these 31 bits cover signals 1 to 31; SIGPIPE, number 13,
  // would show as 0x1000.
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << status;
  EXPECT_EQ(child.wait(), 0);
}

TEST(Spawn, ChildGetsExactlyItsThreeStreams) {
  // What a launcher or a library may leave open: descriptors without close-on-exec.
  const int leftover = ::open("/dev/null", O_RDONLY);
  int inheritable[2];
  // A lower number would be one of the standard streams, which the child gets replaced anyway, and
  // the test would prove nothing about leftovers.
  ASSERT_GE(leftover, 3);
  ASSERT_EQ(::pipe(inheritable), 0);
  const auto r = run({.program = CORVEL_DESCRIPTOR_HELPER, .stderr_mode = Stdio::Null});
  ::close(leftover);
  ::close(inheritable[0]);
  ::close(inheritable[1]);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"id":1,"jsonrpc":"2.0","result":{"descriptors":["0 /dev/null","1 pipe","2 /dev/null"]}})"
                   "\n");
}

TEST(Child, TryWaitObservesWithoutReaping) {
  Child child = start({.program = "/bin/sh", .argv = {"sh", "-c", "exit 5"}});
  std::optional<int> code;
  ASSERT_TRUE(eventually([&] {
    auto polled = child.try_wait();
    EXPECT_TRUE(polled);
    // A poll that fails counts as "not ended yet" here; the expectation above has already recorded
    // it.
    code = polled.value_or(std::nullopt);
    return code.has_value();
  }));
  EXPECT_EQ(code, 5);
  // Still a zombie of ours: the id cannot have been reused.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  // With WNOHANG, waitid also returns 0 when no child has ended, and then leaves this field 0. The
  // id is what proves that the zombie is there.
  EXPECT_EQ(info.si_pid, child.pid());
  EXPECT_FALSE(child.reaped());
  EXPECT_EQ(child.try_wait().value(), 5);
  EXPECT_EQ(child.wait(), 5);
  EXPECT_TRUE(child.reaped());
  // Reaped exactly once: the system no longer knows the child, and waiting again gives the code.
  EXPECT_NE(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG), 0);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(child.wait(), 5);
  child.kill_tree();  // a no-op now
}

TEST(Child, RunningChildAndSignalExitCodes) {
  Child child = start({.program = "/usr/bin/sleep", .argv = {"sleep", "60"}});
  EXPECT_EQ(child.try_wait().value(), std::nullopt);
  child.kill_tree();
  // Death by a signal is reported as 128 plus its number, as shells do: 128 + 9 for SIGKILL.
  EXPECT_EQ(child.wait(), 137);

  const auto terminated = run({.program = "/bin/sh", .argv = {"sh", "-c", "kill -TERM $$"}});
  EXPECT_EQ(terminated.code, 128 + SIGTERM);
}

TEST(Child, KillTreeEndsEveryProcessInTheGroup) {
  // The colon after the second sleep keeps its subshell alive as a parent, so the tree is three
  // levels deep. Both printed ids are read before the kill, so both processes are known to exist
  // by then.
  Child child =
      start({.program = "/bin/sh", .argv = {"sh", "-c", "sleep 60 & echo $!; (sleep 60; :) & echo $!; wait"}});
  auto out = child.take_stdout();
  const pid_t first = std::stoi(read_line(out.get()));
  const pid_t second = std::stoi(read_line(out.get()));
  EXPECT_EQ(::getpgid(first), child.pid());
  EXPECT_EQ(child.try_wait().value(), std::nullopt);

  child.kill_tree();
  // Observed by polling, as the runner does, then reaped.
  ASSERT_TRUE(eventually([&] { return child.try_wait().value_or(std::nullopt).has_value(); }));
  EXPECT_EQ(child.wait(), 137);
  // These are not children of the test, so it cannot wait for them and has to poll until they are
  // gone. The innermost sleep never printed its id; the end of the pipe below covers it.
  EXPECT_TRUE(eventually([&] { return has_ended(first); })) << first;
  EXPECT_TRUE(eventually([&] { return has_ended(second); })) << second;
  // Every writer of the pipe is gone.
  EXPECT_EQ(read_to_end(out.get()), "");
}

}  // namespace
}  // namespace corvel::process
