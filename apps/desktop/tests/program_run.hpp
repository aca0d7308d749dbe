#pragma once
// Runs corvel as a real child process with an explicit argument vector and environment and
// collects its exit status, standard output and standard error.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace corvel::testing {

enum class Stdout { pipe, dev_full, closed_pipe };

struct Run {
  int status{-1};  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

inline Run run_program(std::vector<std::string> argv, std::vector<std::string> env, Stdout target = Stdout::pipe) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (target == Stdout::dev_full) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (target == Stdout::closed_pipe) close(out[0]);  // no reader: writes fail with EPIPE
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  std::string program = CORVEL_PROGRAM;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Run run;
  if (spawned != 0) return run;
  // Read both pipes until both close.
  std::vector<pollfd> fds;
  if (target != Stdout::closed_pipe) fds.push_back({out[0], POLLIN, 0});
  fds.push_back({err[0], POLLIN, 0});
  while (!fds.empty()) {
    if (poll(fds.data(), fds.size(), -1) < 0) break;
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      (fds[i].fd == err[0] ? run.err : run.out).append(buffer, static_cast<std::size_t>(got));
      ++i;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace corvel::testing
