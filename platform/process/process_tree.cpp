/*
 * Reads process entries from /proc and uses them to kill whole trees. end_trees freezes the
 * processes it is given, calls list_processes again and again to find and freeze their
 * descendants, and sends SIGKILL once the walk is over. Processes may vanish during a walk, so an
 * entry that cannot be read is skipped.
 */
#include "process/process_tree.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

namespace corvel::process {
namespace {

// One /proc/<pid>/stat line: "pid (name) state ppid pgrp ..."; the name may hold any byte.
bool read_stat(const std::filesystem::path& file, ProcessEntry& entry) {
  std::ifstream stat(file);
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The last parenthesis ends the name, which may contain others: "7 (a) b) S 1 7" leaves " S 1
  // 7", that is state S, parent 1, group 7.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  if (!(rest >> state >> entry.parent >> entry.group)) return false;
  entry.pid = static_cast<pid_t>(std::atoi(line.c_str()));
  entry.zombie = state == 'Z' || state == 'X';
  return entry.pid > 0;
}

// Gives 0 for a name that is not all digits, such as "self", so that the walk over /proc can skip
// it.
pid_t number_of(const std::string& name) {
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
  }
  return name.empty() ? 0 : static_cast<pid_t>(std::atol(name.c_str()));
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  std::error_code error;
  // Stepping with an error code does not throw; a failure ends the walk and keeps the entries
  // found so far.
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    if (number_of(it->path().filename().string()) == 0) continue;
    ProcessEntry entry;
    if (read_stat(it->path() / "stat", entry)) entries.push_back(entry);
  }
  return entries;
}

std::vector<ProcessEntry> own_children() {
  std::vector<ProcessEntry> children;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    // The kernel keeps one list per thread, holding the ids separated by spaces.
    std::ifstream list(it->path() / "children");
    for (pid_t pid = 0; list >> pid;) {
      ProcessEntry entry;
      if (read_stat("/proc/" + std::to_string(pid) + "/stat", entry)) children.push_back(entry);
    }
  }
  return children;
}

void end_trees(const std::set<pid_t>& leaders, const std::set<pid_t>& roots) {
  // Nothing to end: no walk of every process on the machine.
  if (leaders.empty() && roots.empty()) return;
  // A negative id addresses the whole process group.
  for (pid_t leader : leaders) ::kill(-leader, SIGSTOP);
  for (pid_t root : roots) ::kill(root, SIGSTOP);
  std::set<pid_t> members(roots);
  members.insert(leaders.begin(), leaders.end());
  // Each round stops what the last one found; a round that finds nothing new ends the walk.
  for (int round = 0; round < 64; ++round) {
    bool grew = false;
    for (const auto& entry : list_processes()) {
      if (entry.zombie || members.contains(entry.pid)) continue;
      // The parent link finds those that left the group. A child listed ahead of its parent is
      // missed in this round and found in the next, once the parent is a member.
      if (leaders.contains(entry.group) || members.contains(entry.parent)) {
        members.insert(entry.pid);
        ::kill(entry.pid, SIGSTOP);
        grew = true;
      }
    }
    if (!grew) break;
  }
  for (pid_t leader : leaders) ::kill(-leader, SIGKILL);
  // Reaches the members outside the leaders' groups; SIGKILL also ends a stopped process.
  for (pid_t pid : members) ::kill(pid, SIGKILL);
}

}  // namespace corvel::process
