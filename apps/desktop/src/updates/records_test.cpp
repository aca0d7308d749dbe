/*
 * Pins down the exact text of the update records. Two value tables drive cut_notes and
 * format_pub_date through one assertion each, and a plain test compares the dumped JSON of the
 * three records.
 */
#include <gtest/gtest.h>

#include "updates/records.hpp"

namespace corvel::updates {
namespace {

// Builds long inputs from a piece that may take several bytes, so n counts pieces and not bytes.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct NotesCase {
  // Used as the suffix of the test's name, so it must be unique in the table and made of
  // characters that GoogleTest accepts there.
  const char* name;
  std::string notes;
  std::string expected;
};

class NotesCut : public ::testing::TestWithParam<NotesCase> {};

// Comparing whole strings also catches a character cut in the middle, which a length check in
// characters could miss.
TEST_P(NotesCut, KeepsTheFirst4000ScalarValues) { EXPECT_EQ(cut_notes(GetParam().notes), GetParam().expected); }

// The rows sit on both sides of the limit, with characters of one, two and four bytes. In the
// mixed row, 3999 letters and one four-byte character make exactly 4000, so "bc" is dropped and
// the last character stays whole.
INSTANTIATE_TEST_SUITE_P(Table, NotesCut,
                         ::testing::Values(NotesCase{"Empty", "", ""}, NotesCase{"Short", "fixes", "fixes"},
                                           NotesCase{"Exactly4000", repeat("a", 4000), repeat("a", 4000)},
                                           NotesCase{"Ascii4001", repeat("a", 4001), repeat("a", 4000)},
                                           NotesCase{"TwoByte4001", repeat("\u00e9", 4001), repeat("\u00e9", 4000)},
                                           NotesCase{"Astral4001", repeat("\U0001F600", 4001),
                                                     repeat("\U0001F600", 4000)},
                                           NotesCase{"MixedCutAfterAstral", repeat("a", 3999) + "\U0001F600" + "bc",
                                                     repeat("a", 3999) + "\U0001F600"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Has no name member, so the tests of this table are told apart by their index.
struct DateCase {
  updater::DateTime at;
  const char* text;
};

class PubDateText : public ::testing::TestWithParam<DateCase> {};

TEST_P(PubDateText, WritesTheFixedForm) { EXPECT_EQ(format_pub_date(GetParam().at), GetParam().text); }

// Most rows go through the parser and so depend on it as well: the leap second arrives as
// 59.999999999, and the offset -00:00 is written with a plus. The last two are built directly,
// since RFC 3339 has no negative or five-digit years. In the first of these, 120 nanoseconds are
// padded to 000000120 and lose one trailing zero.
INSTANTIATE_TEST_SUITE_P(
    Table, PubDateText,
    ::testing::Values(
        DateCase{*updater::parse_rfc3339("2026-01-05T09:30:00Z"), "2026-01-05 9:30:00.0 +00:00:00"},
        DateCase{*updater::parse_rfc3339("2026-01-05T14:07:03.25-05:00"), "2026-01-05 14:07:03.25 -05:00:00"},
        DateCase{*updater::parse_rfc3339("0042-03-04T00:00:00.000000001+05:30"),
                 "0042-03-04 0:00:00.000000001 +05:30:00"},
        DateCase{*updater::parse_rfc3339("2024-12-31T23:59:59.5-00:00"), "2024-12-31 23:59:59.5 +00:00:00"},
        DateCase{*updater::parse_rfc3339("2016-12-31T23:59:60Z"), "2016-12-31 23:59:59.999999999 +00:00:00"},
        DateCase{updater::DateTime{-5, 1, 2, 3, 4, 5, 120, -3723}, "-0005-01-02 3:04:05.00000012 -01:02:03"},
        DateCase{updater::DateTime{12345, 6, 7, 8, 9, 10, 0, 50400}, "12345-06-07 8:09:10.0 +14:00:00"}));

// The dumped text is compared instead of parsed values, because key order would not show in a
// comparison of sorted objects. The empty optionals check that null is written and the key is
// kept.
TEST(Records, KeysComeInDeclarationOrderWithNulls) {
  EXPECT_EQ((UpdateCapabilities{"0.5.0", true, "Windows"}.to_json().dump()),
            R"({"currentVersion":"0.5.0","automatic":true,"distribution":"Windows"})");
  EXPECT_EQ((UpdateInfo{"0.6.0", "0.5.0", std::nullopt, std::nullopt}.to_json().dump()),
            R"({"version":"0.6.0","currentVersion":"0.5.0","notes":null,"pubDate":null})");
  EXPECT_EQ((UpdateProgress{"downloading", 10, std::nullopt, "0.6.0"}.to_json().dump()),
            R"({"phase":"downloading","downloaded":10,"total":null,"version":"0.6.0"})");
}

}  // namespace
}  // namespace corvel::updates
