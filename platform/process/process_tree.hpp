#pragma once
// The process table as /proc shows it, and ending whole process trees (internal to this library:
// the program's end and its watcher use it).
//
// A tree here is a process group led by a child of the program together with every descendant of
// its members, also those that left the group or started a session of their own. Each member is
// first stopped (SIGSTOP: a stopped process starts nothing more), the walk over the parent links
// repeated until it finds no new member, and only then is every member killed.

#include <set>
#include <vector>

#include <sys/types.h>

namespace corvel::process {

struct ProcessEntry {
  pid_t pid{0};
  pid_t parent{0};
  pid_t group{0};
  bool zombie{false};
};

// Every process /proc lists now.
std::vector<ProcessEntry> list_processes();

// The children of this process (from every thread's list), zombies included.
std::vector<ProcessEntry> own_children();

// SIGKILL to the groups led by `leaders` and to every descendant of their members, each frozen
// first. `roots` are further processes whose descendants end too (not group leaders).
void end_trees(const std::set<pid_t>& leaders, const std::set<pid_t>& roots = {});

}  // namespace corvel::process
