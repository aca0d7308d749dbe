/*
 * Decides whether a window may run a command of the shell or a plug-in. A name is split into
 * family and command, and the pair is then looked up in the allow-list together with the window's
 * label and the origin of the content. Without a matching entry the answer is no.
 */
#include "shell/permissions.hpp"

namespace corvel::shell {

// Splits at the first colon, so "a:b:c" gives "a" and "b:c".
std::optional<ShellCommand> split_shell_command(std::string_view name) {
  std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return ShellCommand{std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

bool window_label_matches(std::string_view pattern, std::string_view label) {
  // Glob with "*" only; iterative with one back-track point.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  // On a mismatch the last star takes one more character. For "m*n" and "main" the star first
  // tries "", then "a", then "ai", after which "n" matches.
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_allowed(const std::vector<AllowedCommand>& allowed, const ShellCommand& command, std::string_view label,
                bool local_content) {
  // An entry that fails one test does not end the search, since a later entry may still grant the
  // same command.
  for (const auto& entry : allowed) {
    if (entry.family != command.family || entry.command != command.command) continue;
    if (!window_label_matches(entry.window_pattern, label)) continue;
    if (entry.local_only && !local_content) continue;
    return true;
  }
  return false;
}

std::string not_allowed(std::string_view name) {
  return "Command " + std::string(name) + " is not allowed for this window by Corvel's permissions.";
}

}  // namespace corvel::shell
