#pragma once
// The children whose process trees end with the program (internal to this library): `spawn` adds
// each child started with `end_with_program`, `Child` removes it just before reaping it, and
// `end_program` kills every group still listed.
//
// The list belongs to the process, as its end does. Its lock is held while such a child starts
// and is added, and `end_program` takes it for good: a child either is listed when the program
// ends, and is killed, or never starts.

#include <mutex>
#include <set>

#include <sys/types.h>

namespace corvel::process {

class ProgramChildren {
 public:
  // The one list of this process (never destroyed, so no exit path races its destructor).
  static ProgramChildren& of_process();

  // Held while a child is started and added.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  void add(const std::unique_lock<std::mutex>& held, pid_t pid);
  void remove(pid_t pid);

  // SIGKILL to the group and to the process of every listed child. Keeps the lock: nothing is
  // started or removed afterwards (the process is about to end).
  void end_all();

 private:
  ProgramChildren() = default;
  std::mutex mutex_;
  std::set<pid_t> pids_;
};

}  // namespace corvel::process
