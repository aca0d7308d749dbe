#pragma once
// Starting an inspection as a real child process: the bare program name found by our own
// search (programs inside the project are passed over, except in /usr/bin and /bin), a process
// group of its own, standard input from the null device, both output streams on pipes.

#include <optional>
#include <string>
#include <vector>

#include "control/runner.hpp"
#include "os/environment.hpp"

namespace corvel::control {

// `search_folders` replaces the default order (the child's PATH, the program's own folder,
// /usr/bin, /bin, the program's own PATH from `own_env`); tests put their helpers first this way.
InspectionStarter process_starter(std::optional<std::vector<std::string>> search_folders, os::EnvSnapshot own_env);

}  // namespace corvel::control
