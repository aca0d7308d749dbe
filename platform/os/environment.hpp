#pragma once
// A read-only copy of an environment. The program takes one at start-up (`EnvSnapshot::process`,
// first called from main before any thread changes the environment); tests build their own with
// `from_entries`. Code reads the environment only through a snapshot, never `getenv`, so tests
// never need `setenv` in a threaded binary.
//
// Names compare case-sensitively, as this host compares them. Values are raw bytes: pass them
// through `decode_utf8_lossy` before they reach JSON or the page.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::os {

class EnvSnapshot {
 public:
  EnvSnapshot() = default;

  // The process environment, captured on the first call and kept for the rest of the run.
  static const EnvSnapshot& process();
  // A copy of the current `environ` (entries without "=" are left out).
  static EnvSnapshot capture();
  // A snapshot from "NAME=value" entries; entries without "=" are left out.
  static EnvSnapshot from_entries(const std::vector<std::string>& entries);

  // The value of the first entry named exactly `name`.
  std::optional<std::string> get(std::string_view name) const;
  // All entries as (name, value), in their original order.
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The per-user roaming application-data folder: $XDG_CONFIG_HOME when it is an absolute path,
// else $HOME/.config when HOME is absolute, else nothing (the caller reports "unknown path").
std::optional<std::string> roaming_app_data_dir(const EnvSnapshot& env);

}  // namespace corvel::os
