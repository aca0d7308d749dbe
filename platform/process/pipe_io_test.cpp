/*
 * Checks the waiting reads and writes against real children that end, hold a pipe open or never
 * read. Each test makes its own StopSignal and takes pipe ends from a Child; two of them run the
 * blocking call on a second thread and raise the signal from the first. Results cross threads only
 * through a variable read after join.
 */
#include "process/pipe_io.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "process/child.hpp"
#include "process/signals.hpp"
#include "process/test_support.hpp"

namespace corvel::process {
namespace {

using namespace std::chrono_literals;
using testing::read_line;

std::shared_ptr<StopSignal> make_stop() {
  auto stop = StopSignal::create();
  EXPECT_TRUE(stop);
  return *stop;
}

Child start(SpawnOptions options) {
  auto child = spawn(options);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(child).value();
}

TEST(StopSignal, StaysRaised) {
  auto stop = make_stop();
  EXPECT_FALSE(stop->stopped());
  stop->stop();
  stop->stop();
  EXPECT_TRUE(stop->stopped());
}

TEST(PipeIo, ReadsDataThenEndOfData) {
  auto stop = make_stop();
  Child child = start({.program = "/bin/sh", .argv = {"sh", "-c", "printf hi"}});
  auto out = child.take_stdout();
  char buffer[16];
  std::string got;
  // The two bytes may come in one piece or in several; only a count of 0 means that the child's
  // end is closed.
  for (;;) {
    auto n = read_some(out.get(), buffer, *stop);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "hi");
  EXPECT_EQ(child.wait(), 0);
}

// A descendant that left the child's process group keeps the output pipe open: the kill does not
// reach it, the pipe never ends, and only the stop signal wakes the reader.
TEST(PipeIo, StopWakesReaderWhileADescendantHoldsThePipe) {
  ignore_sigpipe();
  auto stop = make_stop();
  // The setsid call puts the inner shell in a new session, and so in a new group. It prints its id
  // on standard error, then exec turns it into sleep under the same id, still holding the output
  // pipe.
  Child child = start({.program = "/bin/sh", .argv = {"sh", "-c", "setsid /bin/sh -c 'echo $$ >&2; exec sleep 60' &"}});
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  // Having this id proves that the process has already left the group, so the kill below cannot
  // catch it.
  const pid_t stray = std::stoi(read_line(err.get()));
  child.kill_tree();
  child.wait();
  // The child is dead and reaped, yet the pipe shows neither data nor an end.
  EXPECT_EQ(wait_readable(out.get(), *stop, 10ms), WaitResult::TimedOut);

  tl::expected<std::size_t, Error> outcome;
  std::thread reader([&] {
    char buffer[8192];
    do {
      outcome = read_some(out.get(), buffer, *stop);
    } while (outcome && *outcome > 0);
  });
  // May come before or after the reader starts to wait; the outcome is the same because the signal
  // stays raised.
  stop->stop();
  reader.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::Stopped);
  // Returns at once even without a time limit, since the signal is already up.
  EXPECT_EQ(wait_readable(out.get(), *stop, std::nullopt), WaitResult::Stopped);
  ::kill(stray, SIGKILL);
}

TEST(PipeIo, WriterToAChildThatDoesNotReadGivesUpOnceStopped) {
  auto stop = make_stop();
  // The child never reads but keeps the read end open, so the writer meets a full pipe and not a
  // broken one.
  Child child = start({.program = "/usr/bin/sleep", .argv = {"sleep", "60"}, .stdin_mode = Stdio::Pipe});
  auto in = child.take_stdin();
  const std::string chunk(1 << 20, 'x');  // far more than a pipe holds
  tl::expected<void, Error> outcome;
  // A slice far longer than the test: only the stop signal can end the wait.
  std::thread writer([&] { outcome = write_all(in.get(), chunk, *stop, 1h); });
  stop->stop();
  writer.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::Stopped);
  // Stopped wins over TimedOut even with a slice of zero.
  EXPECT_EQ(write_some(in.get(), "x", *stop, 0ms).error().kind, ErrorKind::Stopped);
  child.kill_tree();
  EXPECT_EQ(child.wait(), 137);
}

TEST(PipeIo, WriteSliceAndBrokenPipe) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test program
  // before the error could be checked.
  ignore_sigpipe();
  auto stop = make_stop();
  Child child = start({.program = "/usr/bin/sleep", .argv = {"sleep", "60"}, .stdin_mode = Stdio::Pipe});
  auto in = child.take_stdin();
  const std::string chunk(1 << 20, 'x');
  auto first = write_some(in.get(), chunk, *stop, 10ms);
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, chunk.size());                          // the pipe took what fits, without blocking
  EXPECT_EQ(write_some(in.get(), chunk, *stop, 10ms), 0u);  // full: the slice passes

  child.kill_tree();
  // Once the child is reaped its read end is closed, so the next write is sure to find no reader.
  EXPECT_EQ(child.wait(), 137);
  auto broken = write_all(in.get(), "more", *stop, 10ms);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::BrokenPipe);
  EXPECT_EQ(broken.error().message, "Broken pipe");
}

}  // namespace
}  // namespace corvel::process
