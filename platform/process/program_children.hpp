#pragma once
// The children whose process trees end with the program (internal to this library): `spawn` adds
// each child started with `end_with_program`, `Child` removes it just before reaping it, and
// `end_program` ends every tree still listed. Children started without it (the installer) are
// recorded as spared, so the end leaves them alone.
//
// The list belongs to the process, as its end does. Its lock is held while such a child starts
// and is added, and `end_program` takes it for good: a child either is listed when the program
// ends, and is killed, or never starts.
//
// The program's watcher (program_end.hpp), when one runs, is told of every listed child as it is
// added and removed, under the same lock, so it knows the groups to end if the program dies
// without its own end running.

#include <mutex>
#include <set>

#include <sys/types.h>

#include "os/unique_fd.hpp"

namespace corvel::process {

class ProgramChildren {
 public:
  // The one list of this process (never destroyed, so no exit path races its destructor).
  static ProgramChildren& of_process();

  // Held while a child is started and added.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  void add(const std::unique_lock<std::mutex>& held, pid_t pid);
  void spare(const std::unique_lock<std::mutex>& held, pid_t pid);
  void remove(pid_t pid);

  // The connection to the watcher process and its id.
  void set_watcher(os::UniqueFd connection, pid_t watcher);
  // This process has become the subreaper of its descendants.
  void set_subreaper();

  // Reaps the children that ended after coming back to this process from a descendant that
  // ended (this process is their subreaper): none of them is anyone's to wait for.
  void reap_returned(const std::unique_lock<std::mutex>& held);

  // Ends the tree of every listed child, then the trees of the descendants that came back to
  // this process. Keeps the lock: nothing is started or removed afterwards (the process is about
  // to end).
  void end_all();

 private:
  ProgramChildren() = default;
  void tell_watcher(char what, pid_t pid);
  // Children of this process that no one else waits for: returned descendants.
  bool returned(pid_t pid, pid_t group) const;

  std::mutex mutex_;
  std::set<pid_t> pids_;
  std::set<pid_t> spared_;
  os::UniqueFd watcher_;
  pid_t watcher_pid_{0};
  bool subreaper_{false};
};

}  // namespace corvel::process
