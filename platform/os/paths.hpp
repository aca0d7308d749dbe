#pragma once
// Canonical paths and comparisons by component.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "os/error.hpp"

namespace corvel::os {

// True when `text` holds a NUL byte (such a text is refused before any system call).
bool has_nul(std::string_view text);

// The absolute path with every link resolved and no ".", ".." or repeated separators
// (`realpath`). A NUL anywhere is refused with InvalidArgument before the file system is asked;
// a missing component gives NotFound, a component that is not a folder NotADirectory.
tl::expected<std::string, Error> canonicalize(std::string_view path);

// The components of `path`: "/" first for an absolute path, then each name between separators,
// empty names and "." left out (".." is kept as it is: compare canonical paths).
std::vector<std::string_view> path_components(std::string_view path);

// Same components, in the same order.
bool same_path(std::string_view a, std::string_view b);

// `child` equals `root` or lies below it, judged component by component (so "/a/bc" is not
// within "/a/b"). Both should be canonical.
bool is_within(std::string_view child, std::string_view root);

}  // namespace corvel::os
