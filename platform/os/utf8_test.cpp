/*
 * Tests UTF-8 reading at two levels, each driven by a table. The first table runs whole strings
 * through decode_utf8_lossy and is_valid_utf8 together. The second calls next_code_point once at a
 * given position and checks all four fields of the step, which the lossy output cannot show. Each
 * row becomes a test of its own, named after its first field.
 */
#include "os/utf8.hpp"
#include "os/utf8_reader.hpp"

#include <string>

#include <ostream>

#include <gtest/gtest.h>

namespace corvel::os {
namespace {

struct DecodeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// A std::string rather than a literal, so the rows can join several with +.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Found by GoogleTest through the argument's namespace; a failure then prints the row's name
// instead of raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeLossy : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLossy, ReplacesEachMaximalSubpart) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
  // Decoding changes the text exactly when something in it is ill-formed, so the same row also
  // settles what is_valid_utf8 must answer.
  EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
}

// The number of R in a row follows from where a subpart stops. In F0 80 80 AF the second byte is
// below the 90 that F0 requires, so F0 stands alone and each of the three continuations is bad by
// itself: four R. F0 9F 98 is well-formed up to the end of the text, so all three bytes make one
// R. Text with a NUL gives its length, or it would end there.
INSTANTIATE_TEST_SUITE_P(Table, DecodeLossy,
                         ::testing::Values(DecodeCase{"empty", "", ""},
                                           DecodeCase{"ascii_and_nul", std::string("a\0b", 3), std::string("a\0b", 3)},
                                           DecodeCase{"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                                      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                                           DecodeCase{"highest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                                           DecodeCase{"lone_continuation", "\x80", R},
                                           DecodeCase{"two_continuations", "\x80\xBF", R + R},
                                           DecodeCase{"overlong_two_byte", "\xC0\xAF", R + R},
                                           DecodeCase{"overlong_three_byte", "\xE0\x80\xAF", R + R + R},
                                           DecodeCase{"overlong_four_byte", "\xF0\x80\x80\xAF", R + R + R + R},
                                           DecodeCase{"surrogate", "\xED\xA0\x80", R + R + R},
                                           DecodeCase{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
                                           DecodeCase{"never_a_lead", "\xF5\xFE\xFF", R + R + R},
                                           DecodeCase{"cut_three_byte_at_end", "a\xE2\x82", "a" + R},
                                           DecodeCase{"cut_four_byte_at_end", "\xF0\x9F\x98", R},
                                           DecodeCase{"cut_sequence_then_ascii", "\xE2\x82z", R + "z"},
                                           DecodeCase{"cut_sequence_then_lead", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
                                           // The example of the Unicode Standard's substitution practice (table 3-8).
                                           DecodeCase{"standard_example",
                                                      "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                                                      "a" + R + R + R + "b" + R + "c" + R + R + "d"}),
                         [](const auto& p) { return std::string(p.param.name); });

// One step of the reader: the code point it decodes (lossy decoding above only copies bytes), and
// where an ill-formed subpart ends and whether the text ended inside it.
struct StepCase {
  const char* name;
  std::string input;
  // Where the step starts; a value above 0 shows that the bytes before it are not read and that
  // length counts from here.
  std::size_t at;
  Utf8Step expected;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ReadStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(ReadStep, DecodesOneCodePointOrOneSubpart) {
  const auto& c = GetParam();
  const Utf8Step step = next_code_point(c.input, c.at);
  // For an ill-formed row this is U+FFFD, which a valid EF BF BD also decodes to, so only the
  // valid field tells the two apart.
  EXPECT_EQ(step.code_point, c.expected.code_point);
  EXPECT_EQ(step.length, c.expected.length);
  EXPECT_EQ(step.valid, c.expected.valid);
  EXPECT_EQ(step.truncated, c.expected.truncated);
}

constexpr Utf8Step ok(char32_t code_point, std::size_t length) { return {code_point, length, true, false}; }
// The length counts the bytes accepted before the one that broke the sequence, and is 1 when the
// first byte cannot start one: E2 82 z gives 2, and z is left for the next step.
constexpr Utf8Step bad(std::size_t length) { return {0xFFFD, length, false, false}; }
// The text ended while more bytes were due: E2 82 gives 2 with truncated set, where the same bytes
// followed by z give bad(2).
constexpr Utf8Step cut(std::size_t length) { return {0xFFFD, length, false, true}; }

// The lowest and highest rows sit on the edges of each length's range, next to rows just outside
// them. E2 82 AC decodes as 2, then 2 * 64 + 2 = 0x82, then 0x82 * 64 + 0x2C = 0x20AC. A
// continuation at the end is bad and not cut, since no sequence had begun.
const StepCase kSteps[] = {
    {"nul", std::string("\0", 1), 0, ok(0, 1)},
    {"ascii", "az", 1, ok('z', 1)},
    {"two_bytes", "\xC3\xA9", 0, ok(0xE9, 2)},
    {"lowest_two_byte", "\xC2\x80", 0, ok(0x80, 2)},
    {"three_bytes", "\xE2\x82\xAC", 0, ok(0x20AC, 3)},
    {"lowest_three_byte", "\xE0\xA0\x80", 0, ok(0x800, 3)},
    {"last_before_surrogates", "\xED\x9F\xBF", 0, ok(0xD7FF, 3)},
    {"valid_replacement_character", "\xEF\xBF\xBD", 0, ok(0xFFFD, 3)},
    {"four_bytes", "\xF0\x9F\x98\x80", 0, ok(0x1F600, 4)},
    {"lowest_four_byte", "\xF0\x90\x80\x80", 0, ok(0x10000, 4)},
    {"highest", "\xF4\x8F\xBF\xBF", 0, ok(0x10FFFF, 4)},
    {"inside_text", "a\xC3\xA9z", 1, ok(0xE9, 2)},
    {"continuation", "\x80", 0, bad(1)},
    {"never_a_lead_c1", "\xC1\xBF", 0, bad(1)},
    {"never_a_lead_f5", "\xF5\x80\x80\x80", 0, bad(1)},
    {"overlong_three_byte", "\xE0\x9F\xBF", 0, bad(1)},
    {"surrogate", "\xED\xA0\x80", 0, bad(1)},
    {"overlong_four_byte", "\xF0\x8F\xBF\xBF", 0, bad(1)},
    {"above_highest", "\xF4\x90\x80\x80", 0, bad(1)},
    {"bad_third_byte", "\xE2\x82z", 0, bad(2)},
    {"bad_fourth_byte", "\xF0\x9F\x98\xC3", 0, bad(3)},
    {"lead_at_end", "a\xE2", 1, cut(1)},
    {"cut_after_two", "\xE2\x82", 0, cut(2)},
    {"cut_after_three", "\xF0\x9F\x98", 0, cut(3)},
    {"continuation_at_end", "a\x80", 1, bad(1)},
};

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the table.
INSTANTIATE_TEST_SUITE_P(Table, ReadStep, ::testing::ValuesIn(kSteps),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvel::os
