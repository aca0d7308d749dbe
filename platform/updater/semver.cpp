/*
 * Parses a version strictly, refusing the whole text at the first broken rule, and ranks two
 * parsed versions. Parsing cuts the build metadata off the end, then the pre-release, and reads
 * what is left as three numbers. Identifiers stay as text, so numeric ones may be of any length.
 */
#include "updater/semver.hpp"

#include <algorithm>

namespace corvel::updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 18446744073709551615 as the
    // maximum, a value of 1844674407370955161 can still take the digit 5 but not 6.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_without_zeros) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // An empty part fails here, which refuses "a..b", a trailing dot and an empty list.
    if (!identifier_chars(part)) return std::nullopt;
    if (numeric_without_zeros && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros compared by length first
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // With an equal start the shorter list ranks lower: "alpha" is below "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The plus is looked for first because build metadata may contain hyphens: "1.0.0+a-b" has no
  // pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, as in "1.0.0-a-b".
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::optional<std::uint64_t> parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    parts[i] = number(text.substr(0, dot));
    if (!parts[i]) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  v.major = *parts[0];
  v.minor = *parts[1];
  v.patch = *parts[2];
  return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // Needed before the list comparison, which would rank the empty list lowest and so put "1.0.0"
  // below "1.0.0-alpha".
  if (pre.empty() != other.pre.empty()) {
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(pre, other.pre); c != 0) return c;
  return compare_lists(build, other.build);
}

}  // namespace corvel::updater
