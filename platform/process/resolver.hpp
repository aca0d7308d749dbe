#pragma once
// Finding the program a bare name stands for, by our own search of an ordered list of folders
// (never the C library's PATH search, which would also look in relative folders).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "os/environment.hpp"
#include "os/error.hpp"

namespace corvel::process {

using os::Error;
using os::ErrorKind;

struct ProgramResolver {
  // Searched in order; folders that are not absolute are passed over.
  std::vector<std::string> folders;
  // When set and true for (folder, candidate path), the candidate is passed over.
  std::function<bool(const std::string& folder, const std::string& candidate)> skip;

  // The absolute path to run for `name`: folder + "/" + name for the first folder holding a
  // regular, executable file of that name (links followed) that `skip` does not refuse.
  // A name with a "/" is not searched: an absolute one is given back as it is, a relative one
  // joined onto the current folder. Errors: InvalidArgument for an empty name or a NUL byte,
  // NotFound when no folder holds it.
  tl::expected<std::string, Error> resolve(std::string_view name) const;
};

// The folder holding the running program (from /proc/self/exe), or "" when unknown.
std::string own_program_folder();

// The default search order: the folders of the child's PATH value, the program's own folder,
// /usr/bin, /bin, then the folders of the program's own PATH (from `own_env`).
std::vector<std::string> default_search_folders(std::string_view child_path, const os::EnvSnapshot& own_env);

// A `skip` rule for programs started inside a project: a candidate is passed over when its
// folder or its file, canonicalized, lies within `canonical_root`, except in /usr/bin and /bin, which are always trusted.
std::function<bool(const std::string&, const std::string&)> skip_inside(std::string canonical_root);

}  // namespace corvel::process
