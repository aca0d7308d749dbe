/*
 * Starts programs with posix_spawn and follows each by its process id until it is reaped. spawn
 * checks the options, prepares pipes, file actions and attributes, starts the child under the lock
 * of ProgramChildren and hands the parent's pipe ends to a Child. A Child goes from running to
 * ended to reaped: try_wait only observes the end, while wait and the destructor also reap.
 * Observing and reaping are separate waitid calls, so the id still belongs to the child while it
 * is listed or may be signalled.
 */
#include "process/child.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/paths.hpp"
#include "process/program_children.hpp"

namespace corvel::process {
namespace {

// The spawn attributes and file actions, destroyed on every path out of `spawn`.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  // Set only after the matching init has succeeded, so the destructor never destroys an object
  // that was not initialised.
  bool has_actions{false};
  bool has_attr{false};
  ~SpawnSetup() {
    if (has_actions) posix_spawn_file_actions_destroy(&actions);
    if (has_attr) posix_spawnattr_destroy(&attr);
  }
};

// These texts reach the system as C strings, which would silently end at the NUL.
tl::expected<void, Error> refuse_nul(std::string_view text, std::string_view what) {
  if (os::has_nul(text))
    return tl::unexpected(Error::invalid_argument(std::string("a NUL byte in ") + std::string(what)));
  return {};
}

tl::expected<void, Error> validate(const SpawnOptions& options) {
  if (auto ok = refuse_nul(options.program, "the program path"); !ok) return ok;
  if (options.program.empty() || options.program.front() != '/') {
    return tl::unexpected(Error::invalid_argument("the program path is not absolute"));
  }
  for (const auto& arg : options.argv) {
    if (auto ok = refuse_nul(arg, "an argument"); !ok) return ok;
  }
  for (const auto& entry : options.env) {
    if (auto ok = refuse_nul(entry, "an environment entry"); !ok) return ok;
    if (entry.find('=') == std::string::npos) {
      return tl::unexpected(Error::invalid_argument("an environment entry without \"=\""));
    }
  }
  if (options.cwd) {
    if (auto ok = refuse_nul(*options.cwd, "the working folder"); !ok) return ok;
  }
  return {};
}

// Both ends close-on-exec; [0] reads, [1] writes.
tl::expected<std::array<UniqueFd, 2>, Error> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(Error::from_errno(errno));
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int exit_code_of(const siginfo_t& info) {
  // For a normal exit si_status is the exit code; otherwise it is the signal number, so SIGKILL
  // (9) gives 137.
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;  // CLD_KILLED, CLD_DUMPED
}

}  // namespace

// The source is left with pid -1 and marked reaped, so its destructor and kill_tree do nothing and
// only one object ever reaps the child.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      ends_with_program_(other.ends_with_program_),
      exit_code_(other.exit_code_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reap_if_ended();  // the child held so far, as the destructor would
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    ends_with_program_ = other.ends_with_program_;
    exit_code_ = other.exit_code_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { reap_if_ended(); }

void Child::reap_if_ended() {
  if (pid_ > 0 && !reaped_) {
    // Zeroed because waitid with WNOHANG also succeeds while the child runs; si_pid then stays 0
    // and the comparison below fails.
    siginfo_t info{};
    // Reap only a child that has already ended; never block here.
    (void)os::retry_on_interrupt(
        [&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
    if (info.si_pid == pid_) reap_ended();
  }
}

// The child must already have ended: WNOHANG keeps this from blocking, and reaped_ is set whatever
// waitid returns.
void Child::reap_ended() {
  if (ends_with_program_) ProgramChildren::of_process().remove(pid_);
  siginfo_t info{};
  (void)os::retry_on_interrupt([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG); });
  reaped_ = true;
}

tl::expected<std::optional<int>, Error> Child::try_wait() {
  // A stored code answers later calls too, even after the child has been reaped.
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return tl::unexpected(Error::from_errno(ECHILD));
  siginfo_t info{};
  if (os::retry_on_interrupt(
          [&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); }) != 0) {
    return tl::unexpected(Error::from_errno(errno));
  }
  // Success with si_pid 0 means the child is still running.
  if (info.si_pid == 0) return std::optional<int>{};
  exit_code_ = exit_code_of(info);
  return exit_code_;
}

tl::expected<int, Error> Child::wait() {
  // A child that reads its input to the end would otherwise never finish. Nothing here reads
  // stdout or stderr, so a child that fills one of those pipes waits until the caller drains it.
  stdin_.reset();
  if (reaped_) {
    if (exit_code_) return *exit_code_;
    return tl::unexpected(Error::from_errno(ECHILD));
  }
  siginfo_t info{};
  // Waits without reaping, so the child stays listed for the program's end until it has ended.
  if (os::retry_on_interrupt([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); }) != 0) {
    return tl::unexpected(Error::from_errno(errno));
  }
  exit_code_ = exit_code_of(info);
  reap_ended();
  return *exit_code_;
}

void Child::kill_tree() {
  // With pid_ at -1 the calls below would signal process 1, and then every process this one may
  // signal.
  if (pid_ <= 0 || reaped_) return;
  // The child is the leader of its group, and its id cannot be reused before it is reaped.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

tl::expected<Child, Error> spawn(const SpawnOptions& options) {
  if (auto ok = validate(options); !ok) return tl::unexpected(ok.error());

  // posix_spawn wants arrays of writable char pointers ended by null. They point into these
  // copies, which must not change or go away until the child has started.
  std::vector<std::string> argv_storage = options.argv;
  if (argv_storage.empty()) argv_storage.push_back(options.program);
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = options.env;
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  // The posix_spawn family returns the error number rather than setting errno.
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return tl::unexpected(Error::from_errno(rc));
  setup.has_actions = true;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return tl::unexpected(Error::from_errno(rc));
  setup.has_attr = true;

  // Child-side pipe ends are kept here until the child has started, then closed.
  std::array<UniqueFd, 3> child_ends;
  // Owned here, so every early return below closes the pipes made so far.
  std::array<UniqueFd, 3> parent_ends;
  const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    int rc = 0;
    if (modes[stream] == Stdio::Null) {
      rc = posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      auto pipe = make_pipe();
      if (!pipe) return tl::unexpected(pipe.error());
      // The child reads stream 0, so it takes end 0 and the parent end 1; for streams 1 and 2 it
      // is the other way round.
      const int child_side = stream == 0 ? 0 : 1;
      child_ends[stream] = std::move((*pipe)[child_side]);
      parent_ends[stream] = std::move((*pipe)[1 - child_side]);
      rc = posix_spawn_file_actions_adddup2(&setup.actions, child_ends[stream].get(), stream);
    }
    if (rc != 0) return tl::unexpected(Error::from_errno(rc));
  }
  // The one descriptor handed on becomes the child's 3 (a dup2 onto itself clears close-on-exec).
  int first_closed = 3;
  // File actions run in the child in the order they are added, so this copy and the three streams
  // must be in place before the closing step removes the originals.
  if (options.inherited_fd) {
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, *options.inherited_fd, 3); rc != 0) {
      return tl::unexpected(Error::from_errno(rc));
    }
    first_closed = 4;
  }
  // Nothing but the three streams (and that one) reaches the child, whatever the rest of the
  // program opened.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed); rc != 0) {
    return tl::unexpected(Error::from_errno(rc));
  }
  if (options.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str()); rc != 0) {
      return tl::unexpected(Error::from_errno(rc));
    }
  }

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // Each flag switches on one of the values set below; without it posix_spawn ignores that value.
  int rc = posix_spawnattr_setflags(&setup.attr, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                                    POSIX_SPAWN_SETSIGDEF));
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill(-pid) reach
  // the whole group.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc != 0) return tl::unexpected(Error::from_errno(rc));

  pid_t pid = -1;
  {
    // Listed under the same lock it starts under: the program's end either sees it or comes first
    // and keeps it from starting.
    auto& children = ProgramChildren::of_process();
    std::unique_lock<std::mutex> listed = children.lock();
    children.reap_returned(listed);
    rc = ::posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    // Returning here releases the lock and closes both sides of the pipes; no child has been
    // listed.
    if (rc != 0) return tl::unexpected(Error::from_errno(rc));
    if (options.end_with_program) {
      children.add(listed, pid);
    } else {
      children.spare(listed, pid);
    }
  }
  if (options.data_limit) {
    // The hard limit is set along with the soft one, so an unprivileged child cannot raise it
    // again.
    const rlimit limit{static_cast<rlim_t>(*options.data_limit), static_cast<rlim_t>(*options.data_limit)};
    // A child that has already ended is no longer there to be limited (ESRCH).
    if (::prlimit(pid, RLIMIT_DATA, &limit, nullptr) != 0 && errno != ESRCH) {
      // Saved first, because the kill and wait calls below may overwrite errno.
      const int failed = errno;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // A temporary Child lets wait do the cleanup: it takes the pid off the program's list and
      // reaps it, so no child is left running without its limit.
      Child ended;
      ended.pid_ = pid;
      ended.ends_with_program_ = options.end_with_program;
      (void)ended.wait();
      return tl::unexpected(Error::from_errno(failed));
    }
  }

  Child child;
  child.pid_ = pid;
  child.ends_with_program_ = options.end_with_program;
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  if (child.stdin_) {
    // Only the parent's end becomes non-blocking; the two ends of a pipe keep separate flags, so
    // the child's reads still block.
    const int flags = ::fcntl(child.stdin_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(child.stdin_.get(), F_SETFL, flags | O_NONBLOCK);
  }
  // child_ends closes on return. If this process kept a write end of stdout or stderr, reading
  // that pipe would never reach its end.
  return child;
}

}  // namespace corvel::process
