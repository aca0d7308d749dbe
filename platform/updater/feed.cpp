/*
 * Reads the update feed and prepares the address it is fetched from. `expand_endpoint` fills the
 * placeholders of a configured address, and `parse_feed` turns the body that came back into a
 * `Release`, using `parse_rfc3339` for the publication date. Failures in the feed come back as an
 * error text and a bad date as an empty optional. The helpers before them hold the digit, calendar
 * and leap second rules.
 */
#include "updater/feed.hpp"

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

namespace corvel::updater {
namespace {

// Reads exactly `count` digits from `at`, so "7" does not pass for "07". On failure `out` may hold
// a partial number and must not be used.
bool digits(std::string_view s, std::size_t at, std::size_t count, unsigned& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` has to be 1 to 12, as it indexes the table directly.
unsigned days_in(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Replaces every occurrence of `from`, with its braces either plain or percent-encoded.
void replace_placeholder(std::string& text, std::string_view name, std::string_view value) {
  const std::string plain = "{{" + std::string(name) + "}}";
  const std::string encoded = "%7b%7b" + std::string(name) + "%7d%7d";
  std::string out;
  // The result is built in a second string, so an inserted value is not scanned again in this pass
  // and cannot make the loop run on.
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, plain.size(), plain) == 0) {
      out += value;
      i += plain.size();
      continue;
    }
    // Needed because the comparison below indexes `text` directly. The plain form above needs no
    // such check: `compare` stops at the end of the text, and a shorter rest does not match.
    if (i + encoded.size() <= text.size()) {
      bool match = true;
      for (std::size_t k = 0; k < encoded.size() && match; ++k) {
        const char c = text[i + k];
        // The hex digits of the escapes may be in either case; the name is compared as it is.
        const bool in_escape = k < 6 || k >= encoded.size() - 6;
        match = in_escape ? std::tolower(static_cast<unsigned char>(c)) == encoded[k] : c == encoded[k];
      }
      if (match) {
        out += value;
        i += encoded.size();
        continue;
      }
    }
    out += text[i++];
  }
  text = std::move(out);
}

// Second 60 is a leap second, which RFC 3339 allows only in the last minute of a month in UTC
// (23:59:60Z, shifted by the offset in other zones). It is held as the last nanosecond of the
// minute it ends ("…:59.999999999"), whatever fraction it was given with; elsewhere it is refused.
std::optional<DateTime> hold_leap_second(DateTime t) {
  if (t.second != 60) return t;
  // The time of day in UTC, in minutes. For 2017-01-01T08:59:60+09:00 this is 539 - 540 = -1, so
  // the UTC day is the one before and the minute there is 1439, or 23:59. The local day is the
  // 1st, so the UTC day ends its month and the second is accepted.
  const std::int64_t utc_minute = std::int64_t{t.hour} * 60 + t.minute - t.offset_seconds / 60;
  // Division rounds towards zero, so -1 / 1440 would give 0; times before midnight UTC therefore
  // have their own case.
  const std::int64_t day_shift = utc_minute < 0 ? -1 : utc_minute / 1440;  // |offset| < 24 h
  if (utc_minute - day_shift * 1440 != 23 * 60 + 59) return std::nullopt;
  // The UTC day is the local day moved by `day_shift`; it must be the last of its month.
  const bool last_of_month = day_shift == 0  ? t.day == days_in(t.year, t.month)
                             : day_shift < 0 ? t.day == 1
                                             : t.day + 1 == days_in(t.year, t.month);
  if (!last_of_month) return std::nullopt;
  t.second = 59;
  t.nanosecond = 999'999'999;
  return t;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view s) {
  DateTime t;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest valid form, such as "2024-01-02T03:04:05Z", has 20 characters. Testing the length
  // first keeps the direct indexing below within the text.
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  t.year = year;
  // The month is tested before `days_in` uses it, so the order matters. Second 60 passes here and
  // is judged by `hold_leap_second` once the offset is known.
  if (month < 1 || month > 12 || day < 1 || day > days_in(t.year, month) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::uint32_t nanos = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth are read but dropped, which cuts the fraction off without rounding
      // and keeps the number within 32 bits.
      if (at - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (std::size_t k = at - start; k < 9; ++k) nanos *= 10;
    t.nanosecond = nanos;
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) return hold_leap_second(t);
  unsigned oh = 0, om = 0;
  // The exact length is tested first, so the rest must be a sign, two digits, a colon and two
  // digits, and the indexing stays in range. Trailing text is refused the same way.
  if (at + 6 != s.size() || (s[at] != '+' && s[at] != '-') || !digits(s, at + 1, 2, oh) || s[at + 3] != ':' ||
      !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  const auto offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
  // An offset of "-08:30" gives -(8 * 3600 + 30 * 60) = -30600 seconds.
  t.offset_seconds = s[at] == '-' ? -offset : offset;
  return hold_leap_second(t);
}

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string url(endpoint);
  // Each call works on the result of the one before, and values go in as they are, without
  // percent-encoding. A placeholder with any other name stays in the text.
  replace_placeholder(url, "current_version", current_version);
  replace_placeholder(url, "target", kTarget);
  replace_placeholder(url, "arch", kArch);
  replace_placeholder(url, "bundle_type", kBundleType);
  return url;
}

tl::expected<Release, std::string> parse_feed(std::string_view body) {
  // With exceptions turned off, a body that is not JSON gives a discarded value, which has to be
  // checked before anything else is asked of it.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return tl::unexpected(std::string("the feed is not valid JSON"));
  if (!doc.is_object()) return tl::unexpected(std::string("the feed is not a JSON object"));

  Release release;
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    return tl::unexpected(std::string("the feed has no version text"));
  }
  release.version = version->get<std::string>();
  auto parsed = SemVer::parse(release.version);
  if (!parsed) return tl::unexpected("the feed's version is not a semantic version: " + release.version);
  release.parsed = std::move(*parsed);

  // A missing entry and a null one both mean no notes, but a value of any other type fails the
  // whole feed. The date below follows the same rule.
  if (const auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string()) return tl::unexpected(std::string("the feed's notes are not text"));
    release.notes = notes->get<std::string>();
  }
  if (const auto date = doc.find("pub_date"); date != doc.end() && !date->is_null()) {
    if (!date->is_string()) return tl::unexpected(std::string("the feed's pub_date is not text"));
    release.pub_date = parse_rfc3339(date->get_ref<const std::string&>());
    if (!release.pub_date) return tl::unexpected(std::string("the feed's pub_date is not an RFC 3339 date-time"));
  }

  // Takes the url and signature together: both are checked before either is stored. `where` begins
  // the error text, so the same code serves a platform entry and the top level of the feed.
  auto take_pair = [&release](const nlohmann::json& holder, const char* where) -> tl::expected<void, std::string> {
    const auto url = holder.find("url");
    const auto signature = holder.find("signature");
    if (url == holder.end() || !url->is_string() || signature == holder.end() || !signature->is_string()) {
      return tl::unexpected(std::string(where) + " lacks a url or signature text");
    }
    release.url = url->get<std::string>();
    release.signature = signature->get<std::string>();
    return {};
  };
  const auto platforms = doc.find("platforms");
  if (platforms != doc.end() && !platforms->is_object()) {
    return tl::unexpected(std::string("the feed's platforms are not an object"));
  }
  // The platform's own entry wins over a url at the top level. If that entry is malformed the feed
  // is refused, with no fall back to the top level.
  if (platforms != doc.end() && platforms->contains(kPlatformKey)) {
    // Indexing a constant object needs the key to be there, which the `contains` above has made
    // sure of.
    const auto& entry = (*platforms)[std::string(kPlatformKey)];
    if (!entry.is_object()) return tl::unexpected(std::string("the feed's linux-x86_64 entry is not an object"));
    if (auto taken = take_pair(entry, "the feed's linux-x86_64 entry"); !taken) return tl::unexpected(taken.error());
  } else if (doc.contains("url") || doc.contains("signature")) {
    // Either key alone leads here, so a feed with a url but no signature is told what it lacks and
    // not that it has no entry for the platform.
    if (auto taken = take_pair(doc, "the feed"); !taken) return tl::unexpected(taken.error());
  } else {
    return tl::unexpected(std::string("the feed has no entry for linux-x86_64"));
  }
  return release;
}

}  // namespace corvel::updater
