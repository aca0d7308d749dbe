#pragma once
// An owned file descriptor, closed when the owner goes away, and the one retry of a system call
// that a signal interrupted.
//
//   os::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) ...;                                      // errno tells why
//   auto n = os::retry_on_interrupt([&] { return ::read(fd.get(), buffer, size); });

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace corvel::os {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_{-1};
};

// Calls `call` again for as long as it fails with EINTR, and gives its last result; errno is
// the last call's. For calls that report failure with -1 (read, write, open, waitid, ...).
template <typename Call>
auto retry_on_interrupt(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

}  // namespace corvel::os
