#pragma once
// The release feed: the endpoint's placeholders, and the JSON document it answers.
//
// This build's feed contract (also in the README): the platform entry is "linux-x86_64";
// "{{target}}" is "linux", "{{arch}}" is "x86_64", "{{bundle_type}}" is "installer" and
// "{{current_version}}" the running version (each also in its percent-encoded form,
// "%7B%7Btarget%7D%7D", hex digits in either case). When the document has a "platforms" entry
// for "linux-x86_64", that entry's "url" and "signature" are used, even if the top level also
// has them; otherwise the top-level pair is used; with neither, the feed is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "updater/semver.hpp"

namespace corvel::updater {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "installer";

// A date and time with the UTC offset it was given in.
struct DateTime {
  std::int64_t year{1970};
  unsigned month{1}, day{1}, hour{0}, minute{0}, second{0};
  std::uint32_t nanosecond{0};
  std::int32_t offset_seconds{0};  // east of UTC is positive
};

// RFC 3339 date-time ("2026-01-05T09:30:00Z", "2026-01-05t14:07:03.25-05:00").
std::optional<DateTime> parse_rfc3339(std::string_view text);

// The endpoint with its placeholders replaced.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version);

struct Release {
  std::string version;  // as the feed gives it
  SemVer parsed;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  std::string url;
  std::string signature;
};

// Reads a 2xx feed body; the error says what is wrong with it.
tl::expected<Release, std::string> parse_feed(std::string_view body);

}  // namespace corvel::updater
