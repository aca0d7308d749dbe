// Hands its one argument to GIO's default-handler launch and prints "opened" or the error.
// Run by opener_test in an environment of temporary XDG folders.
#include <cstdio>

#include "shell/plugins.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  corvel::shell::GioLinkOpener opener;
  auto opened = opener.open(argv[1]);
  if (!opened) {
    std::printf("error: %s\n", opened.error().c_str());
    return 1;
  }
  std::printf("opened\n");
  return 0;
}
