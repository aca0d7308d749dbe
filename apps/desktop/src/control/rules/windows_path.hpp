#pragma once
// Path texts from the page, read by Windows rules: "/" and "\" both separate; drive letters,
// network shares and device or extended-length forms are absolute. Pure text rules: they run
// the same on every host.

#include <filesystem>
#include <string_view>
#include <vector>

namespace corvel::control::windows_path {

bool is_separator(char c);

// The components between separators, empty ones skipped ("a//b\c" gives a, b, c).
std::vector<std::string_view> components(std::string_view text);

// "C:" (an ASCII letter and a colon) at the start, with or without a root after it.
bool has_drive_prefix(std::string_view text);

// A network share ("\\server\share"), a device ("\\.\x") or an extended-length path ("\\?\x"):
// two separators at the start, of either kind.
bool has_share_or_device_prefix(std::string_view text);

// Absolute: a drive letter followed by a root, or a share, device or extended-length path.
bool is_absolute(std::string_view text);

// Some component is "..".
bool has_parent_component(std::string_view text);

// A folder text that stays below the folder it is joined onto: no drive or device prefix, no
// root separator at its start, no ".." component.
bool is_inside_relative(std::string_view text);

// `base` joined with each component of `relative`, "." components skipped.
std::filesystem::path join_components(const std::filesystem::path& base, std::string_view relative);

}  // namespace corvel::control::windows_path
