#pragma once
// Semantic versions and their order: major, minor and patch numerically, then the pre-release
// (a version with one ranks below the same version without one; identifiers compared in turn,
// numeric ones numerically and below alphanumeric ones, a shorter list below a longer one with
// the same start), then the build metadata in the same way (none ranks below some).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::updater {

struct SemVer {
  std::uint64_t major{0}, minor{0}, patch{0};
  std::vector<std::string> pre;
  std::vector<std::string> build;

  static std::optional<SemVer> parse(std::string_view text);
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace corvel::updater
