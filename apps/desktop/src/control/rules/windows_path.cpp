/*
 * Splits and classifies path texts by looking at characters alone, without asking the file system.
 * The prefix tests read at most the first three characters, while the ".." test and the join walk
 * the pieces that components() cuts. join_components keeps ".." pieces, so staying below the base
 * depends on is_inside_relative having been asked first.
 */
#include "control/rules/windows_path.hpp"

namespace corvel::control::windows_path {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The views point into the caller's text and must not outlive it.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The extra step at i == size flushes the last piece; testing it first keeps text[i] in range.
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool has_drive_prefix(std::string_view text) {
  if (text.size() < 2 || text[1] != ':') return false;
  char c = text[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool has_share_or_device_prefix(std::string_view text) {
  return text.size() >= 2 && is_separator(text[0]) && is_separator(text[1]);
}

bool is_absolute(std::string_view text) {
  if (has_share_or_device_prefix(text)) return true;
  return has_drive_prefix(text) && text.size() >= 3 && is_separator(text[2]);
}

bool has_parent_component(std::string_view text) {
  for (auto part : components(text)) {
    if (part == "..") return true;
  }
  return false;
}

bool is_inside_relative(std::string_view text) {
  // "C:x" is not absolute for is_absolute, but its drive prefix alone refuses it here.
  if (has_drive_prefix(text) || has_share_or_device_prefix(text)) return false;
  if (!text.empty() && is_separator(text[0])) return false;
  return !has_parent_component(text);
}

std::filesystem::path join_components(const std::filesystem::path& base, std::string_view relative) {
  std::filesystem::path joined = base;
  for (auto part : components(relative)) {
    if (part == ".") continue;
    joined /= std::filesystem::path(std::string(part));
  }
  return joined;
}

}  // namespace corvel::control::windows_path
