#include "process/program_end.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/process_tree.hpp"
#include "process/program_children.hpp"

namespace corvel::process {
namespace {

// One message to the watcher: a child listed or removed, or the program's own end done.
struct WatcherRecord {
  std::int32_t what;
  std::int32_t pid;
};
constexpr char kListed = 'a';
constexpr char kRemoved = 'r';
constexpr char kEnded = 'e';

// Waits until the program (`program`, a pidfd) is gone altogether. Its descriptors, and with them
// the connection, close early in its exit; its children pass to their new parent only at the
// exit's end, and the kernel then sends SIGHUP and SIGCONT to each of their process groups that
// this leaves without a parent in the session and that holds a stopped process. A tree stopped
// before that point would be hung up: a shell ends, and the children that left its group (a
// session of their own) pass to the system before the walk reaches them through it.
void wait_until_gone(int program) {
  if (program < 0) return;
  pollfd gone{.fd = program, .events = POLLIN, .revents = 0};
  (void)os::retry_on_interrupt([&] { return ::poll(&gone, 1, -1); });
}

// The watcher's whole life: the groups it is told of, ended when the program's end of the
// connection closes without the program having ended them itself (a SIGKILL, an exit outside
// end_program), once the program is gone.
[[noreturn]] void run_watcher(int connection, int program) {
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) std::signal(sig, SIG_IGN);
  ::prctl(PR_SET_NAME, "corvel-watcher");
  // The connection becomes descriptor 3 and the pidfd 4 (each moved above both first, so
  // neither overwrites the other); everything else closes. Holds no stream of the program open (a
  // reader of its output would wait for the watcher).
  const int moved_connection = ::fcntl(connection, F_DUPFD, 5);
  const int moved_program = program >= 0 ? ::fcntl(program, F_DUPFD, 5) : -1;
  const int null = ::open("/dev/null", O_RDWR);
  for (int stream = 0; stream < 3; ++stream) ::dup2(null, stream);
  ::dup2(moved_connection, 3);
  if (moved_program >= 0) ::dup2(moved_program, 4);
  ::close_range(moved_program >= 0 ? 5 : 4, ~0U, 0);
  std::set<pid_t> listed;
  bool ended = false;
  for (;;) {
    WatcherRecord record{};
    const ssize_t got = os::retry_on_interrupt([&] { return ::recv(3, &record, sizeof record, 0); });
    if (got != static_cast<ssize_t>(sizeof record)) break;
    if (record.what == kListed) listed.insert(record.pid);
    if (record.what == kRemoved) listed.erase(record.pid);
    if (record.what == kEnded) ended = true;
  }
  if (!ended && !listed.empty()) {
    wait_until_gone(moved_program >= 0 ? 4 : -1);
    end_trees(listed);
  }
  ::_exit(0);
}

void start_watcher() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  os::UniqueFd watcher_end(ends[0]);
  os::UniqueFd program_end(ends[1]);
  // The program's own pidfd, readable once it is gone (none on a kernel older than 5.3: the
  // watcher then ends the trees as soon as the connection closes).
  os::UniqueFd program(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  const pid_t pid = ::fork();
  if (pid == 0) {
    program_end.reset();
    run_watcher(watcher_end.get(), program.get());
  }
  watcher_end.reset();
  program.reset();
  if (pid > 0) ProgramChildren::of_process().set_watcher(std::move(program_end), pid);
}

// Blocks the three signals in the calling thread (every thread started later inherits that) and
// waits for them on a thread of its own, which ends the program.
void end_program_on_termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&signals, sig);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    std::thread([signals] {
      int sig = 0;
      while (::sigwait(&signals, &sig) != 0) {
      }
      end_program(128 + sig);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait on them: the signals keep their default action.
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
}

}  // namespace

ProgramChildren& ProgramChildren::of_process() {
  static auto* children = new ProgramChildren();
  return *children;
}

void ProgramChildren::add(const std::unique_lock<std::mutex>&, pid_t pid) {
  pids_.insert(pid);
  tell_watcher(kListed, pid);
}

void ProgramChildren::spare(const std::unique_lock<std::mutex>&, pid_t pid) { spared_.insert(pid); }

void ProgramChildren::remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  pids_.erase(pid);
  tell_watcher(kRemoved, pid);
}

void ProgramChildren::set_watcher(os::UniqueFd connection, pid_t watcher) {
  std::lock_guard lock(mutex_);
  watcher_ = std::move(connection);
  watcher_pid_ = watcher;
}

void ProgramChildren::set_subreaper() {
  std::lock_guard lock(mutex_);
  subreaper_ = true;
}

void ProgramChildren::tell_watcher(char what, pid_t pid) {
  if (!watcher_) return;
  const WatcherRecord record{what, pid};
  // A watcher that is gone is not missed: the program's own end still ends every tree.
  (void)os::retry_on_interrupt([&] { return ::send(watcher_.get(), &record, sizeof record, MSG_NOSIGNAL); });
}

bool ProgramChildren::returned(pid_t pid, pid_t group) const {
  return !pids_.contains(pid) && !spared_.contains(pid) && pid != watcher_pid_ && group != ::getpgrp();
}

void ProgramChildren::reap_returned(const std::unique_lock<std::mutex>&) {
  if (!subreaper_) return;
  for (const auto& child : own_children()) {
    if (!child.zombie || !returned(child.pid, child.group)) continue;
    siginfo_t info{};
    (void)os::retry_on_interrupt(
        [&] { return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG); });
  }
}

void ProgramChildren::end_all() {
  mutex_.lock();
  // Every listed child is still unreaped (it leaves the list before it is reaped), so its id and
  // its group's id cannot belong to another process. The same holds for the descendants that
  // came back to this process and have not been reaped.
  std::set<pid_t> returned_roots;
  if (subreaper_) {
    for (const auto& child : own_children()) {
      if (!child.zombie && returned(child.pid, child.group)) returned_roots.insert(child.pid);
    }
  }
  end_trees(pids_, returned_roots);
  tell_watcher(kEnded, 0);
}

void prepare_program_end() {
  start_watcher();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) ProgramChildren::of_process().set_subreaper();
  end_program_on_termination_signals();
}

void end_program(int status) {
  ProgramChildren::of_process().end_all();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace corvel::process
