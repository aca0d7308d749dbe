// Test helper, installed as "ls" in a folder only the runner tests search: starts three
// grandchildren (one of them starts its own child), prints every process id, then waits until
// it is killed.
#include <unistd.h>
#include <cstdio>

namespace {

pid_t start_sleeper(bool nested) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (nested) {
      pid_t inner = fork();
      if (inner == 0) {
        for (;;) pause();
      }
      std::printf("%d\n", static_cast<int>(inner));
      std::fflush(stdout);
    }
    for (;;) pause();
  }
  return pid;
}

}  // namespace

int main() {
  std::printf("%d\n", static_cast<int>(getpid()));
  for (int i = 0; i < 3; ++i) {
    pid_t pid = start_sleeper(i == 2);
    if (pid < 0) return 1;
    std::printf("%d\n", static_cast<int>(pid));
  }
  std::fflush(stdout);
  for (;;) pause();
}
