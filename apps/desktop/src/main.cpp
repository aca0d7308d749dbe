// The entry point of corvel: the release smoke test, then the application, whose every end
// (signals and a lost display included) ends the process trees of its children.
#include <cstring>

#include "os/environment.hpp"
#include "process/program_end.hpp"
#include "process/signals.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  // A closed standard output must give a write error, not end the process.
  corvel::process::ignore_sigpipe();
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], corvel::kSmokeTestArgument) == 0) corvel::answer_smoke_test();
  }
  // The environment is read once, before any thread starts; the program's end is prepared before
  // then too (it forks the watcher and sets the signal mask every later thread inherits).
  corvel::os::EnvSnapshot::process();
  corvel::process::prepare_program_end();
  corvel::run_application();
}
