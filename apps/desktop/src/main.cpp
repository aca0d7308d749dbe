// The entry point of corvel: the release smoke test, then the application.
#include <csignal>
#include <cstring>

#include "os/environment.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  // A closed standard output must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], corvel::kSmokeTestArgument) == 0) corvel::answer_smoke_test();
  }
  // The environment is read once, before any thread starts.
  corvel::os::EnvSnapshot::process();
  corvel::run_application();
}
