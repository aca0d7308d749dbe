#include "os/utf8.hpp"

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

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeLossy : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLossy, ReplacesEachMaximalSubpart) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
  EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
}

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

}  // namespace
}  // namespace corvel::os
