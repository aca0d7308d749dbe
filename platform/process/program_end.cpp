#include "process/program_end.hpp"

#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "process/program_children.hpp"

namespace corvel::process {

ProgramChildren& ProgramChildren::of_process() {
  static auto* children = new ProgramChildren();
  return *children;
}

void ProgramChildren::add(const std::unique_lock<std::mutex>&, pid_t pid) { pids_.insert(pid); }

void ProgramChildren::remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  pids_.erase(pid);
}

void ProgramChildren::end_all() {
  mutex_.lock();
  // Every listed child is still unreaped (it leaves the list before it is reaped), so its id and
  // its group's id cannot belong to another process.
  for (pid_t pid : pids_) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

void end_program(int status) {
  ProgramChildren::of_process().end_all();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace corvel::process
