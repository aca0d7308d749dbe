#pragma once
// Reading and writing a child's pipes without ever hanging behind the child.
//
// A reader or writer polls its pipe together with a `StopSignal`. Raising the signal wakes
// every thread waiting on it, even when the pipe stays open because a descendant that left the
// child's process group still holds it, or the child never reads its input.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "os/error.hpp"
#include "os/unique_fd.hpp"

namespace corvel::process {

using os::Error;
using os::ErrorKind;
using os::UniqueFd;

// A one-way flag that can be waited on together with a file descriptor (an eventfd). Once
// raised it stays raised. Shared by the thread that stops and the threads that wait.
class StopSignal {
 public:
  static tl::expected<std::shared_ptr<StopSignal>, Error> create();

  // Raises the signal; idempotent, callable from any thread.
  void stop();
  bool stopped() const;
  // The descriptor that becomes readable once the signal is raised.
  int fd() const { return fd_.get(); }

  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

 private:
  explicit StopSignal(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

enum class WaitResult {
  Ready,     // the descriptor can be read (or written); also its end or an error to report
  Stopped,   // the stop signal is raised (checked first)
  TimedOut,  // neither happened within the time limit
};

// Waits until `fd` is readable, `stop` is raised, or `timeout` has passed (none: no limit).
tl::expected<WaitResult, Error> wait_readable(int fd, const StopSignal& stop,
                                              std::optional<std::chrono::milliseconds> timeout);

// Waits until `fd` can take bytes, `stop` is raised, or `timeout` has passed (none: no limit).
tl::expected<WaitResult, Error> wait_writable(int fd, const StopSignal& stop,
                                              std::optional<std::chrono::milliseconds> timeout);

// Reads at most `buffer.size()` bytes once `fd` is readable: the count read, 0 at the end of
// the data, or an error (kind Stopped once `stop` is raised).
tl::expected<std::size_t, Error> read_some(int fd, std::span<char> buffer, const StopSignal& stop);

// Waits at most `slice` for room in the pipe, then writes what fits without blocking: the count
// written (0 when the slice passed without room), or an error (kind Stopped once `stop` is
// raised, BrokenPipe when nothing reads the pipe any more). Puts `fd` in non-blocking mode.
tl::expected<std::size_t, Error> write_some(int fd, std::string_view bytes, const StopSignal& stop,
                                            std::chrono::milliseconds slice);

// Writes all of `bytes` by `write_some` slices; gives up (kind Stopped) once `stop` is raised.
// On an error, some of the bytes may have been written.
tl::expected<void, Error> write_all(int fd, std::string_view bytes, const StopSignal& stop,
                                    std::chrono::milliseconds slice);

}  // namespace corvel::process
