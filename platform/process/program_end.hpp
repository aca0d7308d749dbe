#pragma once
// Every end of the program: the normal end, a fatal stop (status 101) and the end after the
// installer started.
//
//   process::end_program(0);
//
// Ends the process tree of every child started by `spawn` that is not yet reaped (SIGKILL to its
// process group, then to the child), except children started with `end_with_program` false;
// then flushes standard output and standard error and calls _exit with the status, so no static
// destructor runs while detached threads still work. Any thread may call it; a `spawn` on another
// thread meanwhile either had its child listed (and killed) or blocks until the process is gone.

namespace corvel::process {

[[noreturn]] void end_program(int status);

}  // namespace corvel::process
