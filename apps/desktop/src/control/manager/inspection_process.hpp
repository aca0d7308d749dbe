#pragma once
// Starting an inspection as a real child process: the bare program name found by our own
// search (programs inside the project are passed over, except in /usr/bin and /bin), a process
// group of its own, standard input from the null device, both output streams on pipes, and its
// writable memory bounded by kInspectionDataLimit.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "control/manager/runner.hpp"
#include "os/environment.hpp"

namespace corvel::control {

// The writable memory an inspection may hold. Searches of a large tree with rg on six threads
// hold about 13 MiB and need a limit of 32 MiB; a search through a 150 MB single-line file runs
// under this limit. An ignore file linked to an endless device (rg reads it line by line, without
// end) hits it within a second, and the run ends as a failed run (rg aborts).
inline constexpr std::size_t kInspectionDataLimit = std::size_t{512} << 20;

// The limit for a program built the way this one is (the tests' helper programs): none in a
// sanitizer build, whose runtime reserves terabytes of shadow memory as a program starts.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::optional<std::size_t> kSameBuildDataLimit = std::nullopt;
#else
inline constexpr std::optional<std::size_t> kSameBuildDataLimit = kInspectionDataLimit;
#endif

// `search_folders` replaces the default order (the child's PATH, the program's own folder,
// /usr/bin, /bin, the program's own PATH from `own_env`); tests put their helpers first this way.
// `data_limit`: the child's writable memory (none: unbounded).
InspectionStarter process_starter(std::optional<std::vector<std::string>> search_folders, os::EnvSnapshot own_env,
                                  std::optional<std::size_t> data_limit = kInspectionDataLimit);

}  // namespace corvel::control
