/*
 * Copies environment entries into an ordered list of name and value pairs and answers lookups by
 * scanning it. Captured and hand-built snapshots share one parser, so the folder lookup at the end
 * behaves alike for both.
 */
#include "os/environment.hpp"

#include <unistd.h>

extern char** environ;

namespace corvel::os {

const EnvSnapshot& EnvSnapshot::process() {
  static const EnvSnapshot snapshot = capture();
  return snapshot;
}

EnvSnapshot EnvSnapshot::capture() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return from_entries(entries);
}

EnvSnapshot EnvSnapshot::from_entries(const std::vector<std::string>& entries) {
  EnvSnapshot snapshot;
  for (const auto& entry : entries) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first "=", so "EQ=a=b" gives "EQ" and "a=b".
    snapshot.entries_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return snapshot;
}

std::optional<std::string> EnvSnapshot::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> roaming_app_data_dir(const EnvSnapshot& env) {
  // An empty or relative value falls through to HOME.
  if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return xdg;
  }
  if (auto home = env.get("HOME"); home && !home->empty() && home->front() == '/') {
    // Both "/home/u" and "/home/u/" become "/home/u/.config".
    if (home->back() != '/') home->push_back('/');
    return *home + ".config";
  }
  return std::nullopt;
}

}  // namespace corvel::os
