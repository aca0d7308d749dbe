/*
 * Builds error values from a system error number or from a fixed reason. Numbers without a kind of
 * their own keep Other, yet their code and text are still carried, so callers can tell them apart.
 */
#include "os/error.hpp"

#include <cerrno>
#include <cstring>

namespace corvel::os {

std::string describe_errno(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buffer`.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  // Copied into a string before returning, because `text` may point into the local `buffer`.
  return text ? std::string(text) : std::string("Unknown error");
}

Error Error::from_errno(int errnum) {
  ErrorKind kind = ErrorKind::Other;
  switch (errnum) {
    case EINVAL:
      kind = ErrorKind::InvalidArgument;
      break;
    case ENOENT:
      kind = ErrorKind::NotFound;
      break;
    case ENOTDIR:
      kind = ErrorKind::NotADirectory;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::PermissionDenied;
      break;
    case EPIPE:
      kind = ErrorKind::BrokenPipe;
      break;
    default:
      break;
  }
  return Error{kind, errnum, describe_errno(errnum)};
}

Error Error::invalid_argument(std::string_view what) {
  return Error{ErrorKind::InvalidArgument, EINVAL, "Invalid argument: " + std::string(what)};
}

Error Error::stopped() { return Error{ErrorKind::Stopped, 0, "the operation was stopped"}; }

}  // namespace corvel::os
