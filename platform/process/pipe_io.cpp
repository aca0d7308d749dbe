/*
 * Moves bytes through pipes without letting a silent peer hold the calling thread. Both directions
 * go through wait_for, which polls the pipe next to the stop signal's eventfd; read_some and
 * write_some do one transfer after such a wait, and write_all repeats write_some until nothing is
 * left. Raising the StopSignal makes its descriptor readable for good, so present and later waits
 * return Stopped.
 */
#include "process/pipe_io.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace corvel::process {
namespace {

tl::expected<WaitResult, Error> wait_for(int fd, short events, const StopSignal& stop,
                                         std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  // A fixed end point, so that a poll interrupted by a signal resumes with the time left and does
  // not start the full timeout again.
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up: with 0.4 ms left it waits 1 ms, where rounding down would give 0 and report
      // the timeout early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, INT32_MAX));
    }
    pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd, events, 0}};
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::from_errno(errno));
    }
    if (fds[0].revents != 0) return WaitResult::Stopped;
    // Must come before the general check below, which would call a closed descriptor Ready.
    if (fds[1].revents & POLLNVAL) return tl::unexpected(Error::from_errno(EBADF));
    // Also true for a hang-up or an error, which poll reports unasked; the read or write that
    // follows turns it into an end of data or an errno.
    if (fds[1].revents != 0) return WaitResult::Ready;
    // Only a poll made with no time left counts as the timeout. A wait cut to INT32_MAX
    // milliseconds goes round again, and a timeout of 0 still looks at both descriptors once.
    if (n == 0 && wait_ms == 0) return WaitResult::TimedOut;
  }
}

}  // namespace

tl::expected<std::shared_ptr<StopSignal>, Error> StopSignal::create() {
  // Non-blocking, so that stop() cannot hang on a full counter; close-on-exec, so that started
  // programs do not inherit it.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return tl::unexpected(Error::from_errno(errno));
  return std::shared_ptr<StopSignal>(new StopSignal(UniqueFd(fd)));
}

void StopSignal::stop() {
  const std::uint64_t one = 1;
  // The counter stays non-zero (nobody reads it), so the descriptor stays readable.
  (void)os::retry_on_interrupt([&] { return ::write(fd_.get(), &one, sizeof one); });
}

bool StopSignal::stopped() const {
  pollfd fd{fd_.get(), POLLIN, 0};
  if (os::retry_on_interrupt([&] { return ::poll(&fd, 1, 0); }) < 0) return false;
  return (fd.revents & POLLIN) != 0;
}

tl::expected<WaitResult, Error> wait_readable(int fd, const StopSignal& stop,
                                              std::optional<std::chrono::milliseconds> timeout) {
  return wait_for(fd, POLLIN, stop, timeout);
}

tl::expected<WaitResult, Error> wait_writable(int fd, const StopSignal& stop,
                                              std::optional<std::chrono::milliseconds> timeout) {
  return wait_for(fd, POLLOUT, stop, timeout);
}

// The buffer must not be empty: a read of size 0 gives 0, which callers take for the end of the
// data.
tl::expected<std::size_t, Error> read_some(int fd, std::span<char> buffer, const StopSignal& stop) {
  for (;;) {
    auto ready = wait_readable(fd, stop, std::nullopt);
    if (!ready) return tl::unexpected(ready.error());
    if (*ready == WaitResult::Stopped) return tl::unexpected(Error::stopped());
    const ssize_t got = os::retry_on_interrupt([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (got >= 0) return static_cast<std::size_t>(got);
    // The data seen by poll was gone by the time of the read, so wait again.
    if (errno == EAGAIN) continue;
    return tl::unexpected(Error::from_errno(errno));
  }
}

tl::expected<std::size_t, Error> write_some(int fd, std::string_view bytes, const StopSignal& stop,
                                            std::chrono::milliseconds slice) {
  if (bytes.empty()) return 0;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return tl::unexpected(Error::from_errno(errno));
  // Poll promises only some room, not room for all the bytes; a blocking write of a large chunk
  // would sleep where the stop signal cannot wake it. The mode stays set after the call.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return tl::unexpected(Error::from_errno(errno));
  }
  auto ready = wait_writable(fd, stop, slice);
  if (!ready) return tl::unexpected(ready.error());
  if (*ready == WaitResult::Stopped) return tl::unexpected(Error::stopped());
  if (*ready == WaitResult::TimedOut) return 0;
  const ssize_t put = os::retry_on_interrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
  if (put >= 0) return static_cast<std::size_t>(put);
  if (errno == EAGAIN) return 0;
  return tl::unexpected(Error::from_errno(errno));
}

tl::expected<void, Error> write_all(int fd, std::string_view bytes, const StopSignal& stop,
                                    std::chrono::milliseconds slice) {
  while (!bytes.empty()) {
    if (stop.stopped()) return tl::unexpected(Error::stopped());
    auto put = write_some(fd, bytes, stop, slice);
    if (!put) return tl::unexpected(put.error());
    // After a slice without room this removes 0 bytes and the loop tries again, so the slice
    // limits one wait and not the whole write.
    bytes.remove_prefix(*put);
  }
  return {};
}

}  // namespace corvel::process
