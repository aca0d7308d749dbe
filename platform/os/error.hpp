#pragma once
// The error every operating-system layer returns: what kind of failure it was, the system's
// error number (0 when the failure did not come from the system) and a description for people.

#include <string>
#include <string_view>

namespace corvel::os {

enum class ErrorKind {
  InvalidArgument,   // refused before any system call (a NUL byte, a relative program path, ...)
  NotFound,          // ENOENT: no such file, folder or program
  NotADirectory,     // ENOTDIR: a path component is not a folder
  PermissionDenied,  // EACCES, EPERM
  BrokenPipe,        // EPIPE: the other end of a pipe is closed
  Stopped,           // the operation gave up because its stop signal was raised
  Other,             // anything else; see `code` and `message`
};

struct Error {
  ErrorKind kind{ErrorKind::Other};
  int code{0};          // errno value, 0 when none applies
  std::string message;  // the system's description, e.g. "No such file or directory"

  // The error for the system error number `errnum`, described by the C library.
  static Error from_errno(int errnum);
  // An invalid-argument error (EINVAL) with our own description.
  static Error invalid_argument(std::string_view what);
  // The error of an operation that gave up because it was stopped.
  static Error stopped();
};

// The C library's description of `errnum` (thread-safe).
std::string describe_errno(int errnum);

}  // namespace corvel::os
