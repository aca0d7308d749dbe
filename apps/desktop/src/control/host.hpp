#pragma once
// What desktop control needs from the operating system: the secure random source, canonical
// paths, the lossy reading of OS byte strings and a snapshot of environment variables.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvel::control::host {

// Fills `bytes` from the operating system's secure random source; the error describes why not.
tl::expected<void, std::string> fill_random(std::span<std::uint8_t> bytes);

// `bytes` as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The path with every link resolved, made absolute; the error is the system's description.
// A path holding NUL is refused before any system call.
tl::expected<std::filesystem::path, std::string> canonicalize(const std::filesystem::path& path);

// Environment variables read once, so that threads never read the live environment.
class EnvironmentSnapshot {
 public:
  EnvironmentSnapshot() = default;
  explicit EnvironmentSnapshot(const std::map<std::string, std::string>& values)
      : values_(values.begin(), values.end()) {}
  // The listed variables of this process, as they are now.
  static EnvironmentSnapshot capture(std::initializer_list<const char*> names);

  std::optional<std::string> get(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace corvel::control::host
