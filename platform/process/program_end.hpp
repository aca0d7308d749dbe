#pragma once
// Every end of the program: the normal end, a fatal stop (status 101), the end after the
// installer started, and SIGTERM, SIGHUP or SIGINT (status 128 + the signal's number).
//
//   process::prepare_program_end();  // first thing in main, before any thread starts
//   ...
//   process::end_program(0);
//
// `end_program` ends the process tree of every child started by `spawn` that is not yet reaped,
// except children started with `end_with_program` false: each process of the child's group and
// every descendant of those, also one that left the group or started a session of its own, is
// stopped and then killed. Then it flushes standard output and standard error and calls _exit with
// the status, so no static destructor runs while detached threads still work. Any thread may
// call it; a `spawn` on another thread meanwhile either had its child listed (and killed) or
// blocks until the process is gone.
//
// `prepare_program_end` makes the other ends take the same path, as far as they can be seen:
//   - SIGTERM, SIGHUP and SIGINT are blocked in every thread and taken by a thread of their own,
//     which calls `end_program` (no work runs in a signal handler);
//   - this process becomes the subreaper of its descendants: one whose parent ends comes back to
//     it (and is reaped when it ends) instead of going to the system, so the program's end finds
//     it;
//   - a watcher process is forked, told of every listed child; when the program dies without
//     `end_program` (SIGKILL, an exit inside a library), the connection closes; once the
//     program is gone altogether (its pidfd; its children have passed to the system by then, so
//     no hang-up reaches a stopped tree), the watcher ends the trees of the children still
//     listed. What the watcher cannot reach: a descendant
//     whose parent had already ended before the program was killed (it came back to the program,
//     and went on to the system when the program died).

namespace corvel::process {

void prepare_program_end();

[[noreturn]] void end_program(int status);

}  // namespace corvel::process
