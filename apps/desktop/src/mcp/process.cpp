/*
 * Finds a program, starts it as the leader of a new process group with pipes on its standard input
 * and output, and moves bytes over those pipes until a stop is raised. A bare command goes through
 * resolve_program first, and the path it gives is what Child::spawn expects. The caller then takes
 * the pipe ends out of the Child and uses them with wait_readable, read_some and write_all. One
 * StopSignal can be shared by all these waits, because polling its descriptor does not use the
 * signal up. Errors travel as errno values, which describe turns into text.
 */
#include "mcp/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

namespace corvel::mcp::process {

namespace {

// With SIGPIPE ignored, writing to a child that has exited fails with EPIPE; by default the signal
// would end the whole application. The setting is process-wide, so it is made once.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Tries the folders of a colon-separated list in order. For "/a:/b" (size 5) start goes 0, 3, 6,
// and 6 ends the loop; empty and relative folders are passed over, so the working directory never
// decides which program runs.
std::optional<std::string> search_list(const std::string& name, const std::string& list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate = (std::filesystem::path(folder) / name).string();
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Non-blocking, so that raise fails at once on a full counter and does not hang.
StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::raise() {
  const std::uint64_t one = 1;
  // A full counter is still readable, which is all a waiter needs.
  [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
}

// A zero timeout only looks at the descriptor. The counter is not read, so the signal stays raised
// for other waiters.
bool StopSignal::raised() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // On a self-move, reset would close the very descriptor that is about to be taken over.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::filesystem::path> default_fixed_folders() {
  std::vector<std::filesystem::path> folders;
  std::error_code error;
  // The error_code overload does not throw; when the link cannot be read, the list just starts
  // with /usr/bin.
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && self.has_parent_path()) folders.push_back(self.parent_path());
  folders.emplace_back("/usr/bin");
  folders.emplace_back("/bin");
  return folders;
}

tl::expected<std::string, int> resolve_program(const std::string& command, const std::optional<std::string>& child_path,
                                               const std::vector<std::filesystem::path>& fixed_folders,
                                               const std::optional<std::string>& own_path) {
  if (command.empty()) return tl::unexpected(ENOENT);
  // Not checked for existence here: a wrong path shows up as the errno of the later spawn.
  if (command.find('/') != std::string::npos) return command;
  if (child_path) {
    if (auto found = search_list(command, *child_path)) return *found;
  }
  for (const auto& folder : fixed_folders) {
    if (!folder.is_absolute()) continue;
    std::string candidate = (folder / command).string();
    if (is_executable_file(candidate)) return candidate;
  }
  if (own_path) {
    if (auto found = search_list(command, *own_path)) return *found;
  }
  return tl::unexpected(ENOENT);
}

tl::expected<Child, int> Child::spawn(const std::string& program, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment) {
  ignore_sigpipe_once();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return tl::unexpected(errno);
  // Owned from here on, so each early return closes what was opened. On success the child's two
  // ends close when this function returns; a copy of out_write left open here would keep the
  // reader from ever seeing the end of output.
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return tl::unexpected(errno);
  Fd out_read(out[0]), out_write(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The copies made by dup2 lose the close-on-exec flag, while the pipe descriptors themselves
  // keep it and vanish in the child.
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Ignored signals stay ignored across exec, so without this the child would inherit the ignored
  // SIGPIPE; the empty mask likewise undoes signals blocked in the calling thread.
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group numbered like the child's pid, which lets kill_tree address the
  // group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These arrays borrow the characters of argv and environment, which must live until posix_spawn
  // returns; each ends with the required null pointer.
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number and does not report it through errno.
  if (rc != 0) return tl::unexpected(rc);

  const int flags = ::fcntl(in_write.get(), F_GETFL);
  ::fcntl(in_write.get(), F_SETFL, flags | O_NONBLOCK);
  return Child(pid, std::move(in_write), std::move(out_read));
}

// The source is left with pid -1 and marked as reaped, so its destructor kills nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

Child::~Child() { kill_tree(); }

void Child::kill_tree() {
  // The guard matters beyond saving work: kill with -1 would signal every process it may reach,
  // and a reaped pid can already belong to another process.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  // An interrupted wait is repeated; returning early would leave a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  stdin_.reset();
  stdout_.reset();
}

Wait wait_readable(int fd, const StopSignal& stop) {
  for (;;) {
    pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop is tested first, so it wins when both descriptors are ready.
    if (fds[0].revents != 0) return Wait::stopped;
    return Wait::ready;
  }
}

// Each turn writes what fits and drops it from the front: if 4 of 10 bytes are taken, 6 remain for
// the next turn. On an error, part of the bytes may already have gone out.
tl::expected<void, int> write_all(int fd, std::string_view bytes, const StopSignal& stop) {
  while (!bytes.empty()) {
    if (stop.raised()) return tl::unexpected(ECANCELED);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means that the pipe is full, which is a reason to poll for room and not a failure.
    if (n < 0 && errno != EAGAIN) return tl::unexpected(errno);
    pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return tl::unexpected(errno);
    if (fds[0].revents != 0) return tl::unexpected(ECANCELED);
  }
  return {};
}

tl::expected<std::size_t, int> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    // The read end is left blocking by spawn, so this can block unless wait_readable was called
    // first.
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return tl::unexpected(errno);
  }
}

std::string describe(int error) { return std::system_category().message(error); }

}  // namespace corvel::mcp::process
