/*
 * Checks the version order, the RFC 3339 reader, endpoint expansion and the feed reader against
 * fixed inputs, without network or files. The order and the feed use parameterized tables, where
 * one row gives one test; the others loop over literals and stream the literal, so a failure names
 * its input. Accepted values are asserted before they are dereferenced, and near misses that must
 * be refused stand beside them.
 */
#include <gtest/gtest.h>

#include "updater/feed.hpp"
#include "updater/semver.hpp"

namespace corvel::updater {
namespace {

struct OrderCase {
  const char* lower;
  const char* higher;
};

class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, RanksLowerBelowHigher) {
  auto lower = SemVer::parse(GetParam().lower);
  auto higher = SemVer::parse(GetParam().higher);
  ASSERT_TRUE(lower && higher);
  // Both directions are checked, so two versions that compare equal fail as well. The assertion
  // above must come first, since dereferencing an empty optional is undefined.
  EXPECT_LT(*lower, *higher);
  EXPECT_GT(*higher, *lower);
}

// Several rows catch a plain text comparison: "0.5.9" must rank below "0.10.0", and "1.0.0-2"
// below "1.0.0-10". "1.0.0-rc.1+zzz" below "1.0.0" shows that the pre-release decides before the
// build metadata is looked at.
INSTANTIATE_TEST_SUITE_P(Table, VersionOrder,
                         ::testing::Values(OrderCase{"0.5.0", "0.5.1"}, OrderCase{"0.5.9", "0.10.0"},
                                           OrderCase{"0.9.9", "1.0.0"}, OrderCase{"1.0.0-alpha", "1.0.0"},
                                           OrderCase{"1.0.0-alpha", "1.0.0-alpha.1"},
                                           OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                           OrderCase{"1.0.0-2", "1.0.0-10"}, OrderCase{"1.0.0-beta.11", "1.0.0-rc.1"},
                                           OrderCase{"1.0.0-rc.1+zzz", "1.0.0"}, OrderCase{"1.0.0", "1.0.0+build"},
                                           OrderCase{"1.0.0+build.2", "1.0.0+build.10"},
                                           OrderCase{"1.0.0+1", "1.0.0+a"}, OrderCase{"1.0.0-rc.1", "1.0.0-rc.1+b"}));

TEST(VersionParse, RefusesWhatIsNotASemanticVersion) {
  // The twenty nines do not fit 64 bits and must be refused, not wrapped. "1.0.0-" and "1.0.0+"
  // announce a list and leave it empty.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "v1.0.0", "1.0.0-a..b",
                          "1.0.x", " 1.0.0", "1.0.0-é", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  // Leading zeros are allowed in build metadata, though "1.0.0-01" above is refused.
  EXPECT_TRUE(SemVer::parse("1.0.0+001"));
  EXPECT_EQ(*SemVer::parse("0.5.0"), *SemVer::parse("0.5.0"));
}

TEST(Rfc3339, ReadsDateTimeWithItsOffset) {
  auto t = parse_rfc3339("2026-01-05T09:30:00Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->year, 2026);
  EXPECT_EQ(t->hour, 9u);
  EXPECT_EQ(t->offset_seconds, 0);
  // Lower-case "t" is accepted, ".25" becomes 250000000 nanoseconds, and an offset west of UTC is
  // negative: -18000 seconds.
  auto west = parse_rfc3339("2026-01-05t14:07:03.25-05:00");
  ASSERT_TRUE(west);
  EXPECT_EQ(west->nanosecond, 250000000u);
  EXPECT_EQ(west->offset_seconds, -5 * 3600);
  // Twelve fraction digits are accepted and yield the first nine. The date exists only because
  // 2024 is a leap year; the same day in 2023 is refused below.
  auto fine = parse_rfc3339("2024-02-29T23:59:59.123456789123+14:30");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->nanosecond, 123456789u);
  for (const char* bad :
       {"2026-01-05", "2026-01-05T09:30:00", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-01-05T24:00:00Z",
        "2026-01-05T09:30:00.Z", "2026-01-05T09:30:00+5:00", "2026-01-05T09:30:00Zjunk", "2026-01-05 09:30:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

// A leap second is held as the last nanosecond of its minute; it is valid only where UTC's last
// minute of a month ends.
TEST(Rfc3339, HoldsALeapSecondAsTheLastNanosecondOfItsMinute) {
  // The expected day, hour and minute are in the offset the text was given in, not in UTC.
  struct Leap {
    const char* text;
    unsigned day, hour, minute;
  };
  // "2015-07-01T05:29:60+05:30" is 23:59:60 UTC on 30 June, so it is valid, yet the result keeps
  // day 1 and 05:29. The February row shows that any month's end will do, not just June and
  // December.
  for (const Leap& c : {Leap{"2016-12-31T23:59:60Z", 31, 23, 59}, Leap{"2016-12-31T23:59:60.5Z", 31, 23, 59},
                        Leap{"1990-12-31T15:59:60-08:00", 31, 15, 59}, Leap{"2015-07-01T05:29:60+05:30", 1, 5, 29},
                        Leap{"2024-02-29T23:59:60z", 29, 23, 59}, Leap{"2016-06-30t23:59:60Z", 30, 23, 59}}) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->day, c.day) << c.text;
    EXPECT_EQ(t->hour, c.hour) << c.text;
    EXPECT_EQ(t->minute, c.minute) << c.text;
    EXPECT_EQ(t->second, 59u) << c.text;
    // The fraction of a leap second is not kept: ":60" and ":60.5" give the same value.
    EXPECT_EQ(t->nanosecond, 999999999u) << c.text;
  }
  // The offset decides here too: 23:59:60+01:00 is 22:59:60 UTC, and 05:29:60+05:00 is 00:29:60
  // UTC, neither in the last minute of a month.
  for (const char* bad : {"2016-12-31T23:58:60Z", "2016-12-30T23:59:60Z", "2023-02-28T12:00:60Z",
                          "2016-12-31T23:59:60+01:00", "2016-12-31T23:59:61Z", "2015-07-01T05:29:60+05:00"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Endpoint, ReplacesPlaceholdersPlainAndPercentEncoded) {
  EXPECT_EQ(expand_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}/latest.json", "0.5.0"),
            "https://h/linux/x86_64/0.5.0/installer/latest.json");
  EXPECT_EQ(expand_endpoint("https://h/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d?v=%7B%7bcurrent_version%7d%7D", "0.5.0"),
            "https://h/linux-x86_64?v=0.5.0");
  // Unknown names, upper-case names and an unclosed placeholder stay in the text unchanged; only
  // the hex digits of the encoded form ignore case.
  EXPECT_EQ(expand_endpoint("https://h/{{other}}/%7B%7BTARGET%7D%7D/{{target}", "0.5.0"),
            "https://h/{{other}}/%7B%7BTARGET%7D%7D/{{target}");
}

// The name becomes the suffix of the test's name, so it must be unique in the table and hold only
// characters googletest allows there.
struct FeedCase {
  const char* name;
  const char* body;
  const char* url;  // nullptr: refused
};

class FeedParse : public ::testing::TestWithParam<FeedCase> {};

TEST_P(FeedParse, TakesThePlatformEntryFirst) {
  auto release = parse_feed(GetParam().body);
  if (GetParam().url) {
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a release.
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->url, GetParam().url);
  } else {
    EXPECT_FALSE(release);
  }
}

// A platform entry without a signature refuses the feed; the gap is not filled from the top level.
// Null notes and dates count as absent, while a wrong type or an unreadable date is refused. The
// last row is an ordinary literal because a raw string would not turn \xff into a byte.
INSTANTIATE_TEST_SUITE_P(
    Table, FeedParse,
    ::testing::Values(
        FeedCase{"TopLevel", R"({"version":"1.0.0","url":"https://a","signature":"s"})", "https://a"},
        FeedCase{
            "PlatformWins",
            R"({"version":"1.0.0","url":"https://top","signature":"s","platforms":{"linux-x86_64":{"url":"https://p","signature":"t"}}})",
            "https://p"},
        FeedCase{
            "OtherPlatformFallsBack",
            R"({"version":"1.0.0","url":"https://top","signature":"s","platforms":{"windows-x86_64":{"url":"https://w","signature":"t"}}})",
            "https://top"},
        FeedCase{"OnlyOtherPlatform",
                 R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://w","signature":"t"}}})", nullptr},
        FeedCase{
            "PlatformWithoutSignature",
            R"({"version":"1.0.0","url":"https://top","signature":"s","platforms":{"linux-x86_64":{"url":"https://p"}}})",
            nullptr},
        FeedCase{"NoVersion", R"({"url":"https://a","signature":"s"})", nullptr},
        FeedCase{"BadVersion", R"({"version":"latest","url":"https://a","signature":"s"})", nullptr},
        FeedCase{"NotesNotText", R"({"version":"1.0.0","notes":5,"url":"https://a","signature":"s"})", nullptr},
        FeedCase{"NullNotesAndDate",
                 R"({"version":"1.0.0","notes":null,"pub_date":null,"url":"https://a","signature":"s"})", "https://a"},
        FeedCase{"BadDate", R"({"version":"1.0.0","pub_date":"yesterday","url":"https://a","signature":"s"})", nullptr},
        FeedCase{"Array", R"([1,2])", nullptr}, FeedCase{"NotJson", "{\"version\":", nullptr},
        FeedCase{"NotUtf8", "{\"version\":\"1.0.0\",\"notes\":\"\xff\",\"url\":\"https://a\",\"signature\":\"s\"}",
                 nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvel::updater
