// Test helper, installed as "pwd" in a folder only the runner tests search: prints its whole
// environment, one entry a line.
#include <cstdio>

extern char** environ;

int main() {
  for (char** entry = environ; *entry != nullptr; ++entry) std::printf("%s\n", *entry);
  return 0;
}
