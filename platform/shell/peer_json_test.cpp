// JSON from a peer: lone surrogate escapes read as U+FFFD wherever they stand, everything else as
// the strict reader has it, and nesting bounded.
#include "shell/peer_json.hpp"

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

// The text is a std::string because some cases carry NUL bytes, which a plain C string would cut
// off.
struct PeerCase {
  const char* name;
  std::string text;
  const char* expected;  // the value as ASCII JSON, or nullptr when it is refused
};
// GoogleTest finds this by argument-dependent lookup and prints the name on a failure, not the raw
// text, which in one case is two million brackets.
void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

// The depth equals the number of opening brackets: nested(2) is "[[]]", depth 2, since a scalar
// counts as 0.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Four levels pass and five are refused. The object case has five: the outer object and the values
// of a, b, c and d.
constexpr int kLimit = 4;

const PeerCase kPeerCases[] = {
    {"lone_high_at_the_end", R"("cut \ud83d")", R"("cut \ufffd")"},
    {"lone_high_before_text", R"("\ud83dx")", R"("\ufffdx")"},
    {"lone_low", R"("\ude00")", R"("\ufffd")"},
    {"upper_case_digits", R"("\uD83D")", R"("\ufffd")"},
    {"pair_kept", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
    {"high_then_pair", R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
    {"low_then_high", R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},
    {"high_then_other_escape", R"("\ud83d\u0041\n")", R"("\ufffdA\n")"},
    {"in_a_key_and_deep_inside", R"({"\udc00":[{"k":"a\ud800"}]})", R"({"\ufffd":[{"k":"a\ufffd"}]})"},
    {"escaped_backslash_is_not_an_escape", R"("\\ud83d")", R"("\\ud83d")"},
    {"escaped_backslash_then_lone_high", R"("\\\ud83d")", R"("\\\ufffd")"},
    {"unicode_text_untouched", "\"\xC3\xA9\xF0\x9F\x98\x80\"", R"("\u00e9\ud83d\ude00")"},
    {"short_escape", R"("\ud83")", nullptr},
    {"escape_outside_a_string", R"(\ud83d)", nullptr},
    {"escape_outside_a_string_after_a_value", R"(["a"]\ud83d)", nullptr},
    {"invalid_utf8", "\"\xED\xA0\xBD\"", nullptr},
    {"two_values", "{} {}", nullptr},
    {"comment", "{} // c", nullptr},
    {"nul_after_a_value", std::string("{}\0{\"not json", 13), nullptr},
    {"nul_at_the_end", std::string("[1]\0", 4), nullptr},
    {"nul_inside_a_string", std::string("\"a\0b\"", 5), nullptr},
    {"escaped_nul_is_text", R"("a\u0000b")", R"("a\u0000b")"},
    {"nesting_at_the_limit", nested(kLimit), "[[[[]]]]"},
    {"nesting_past_the_limit", nested(kLimit + 1), nullptr},
    {"objects_count_too", R"({"a":{"b":{"c":{"d":{}}}}})", nullptr},
    {"far_past_the_limit", nested(1'000'000), nullptr},
};

class PeerJsonTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerJsonTest, ReadsOrRefuses) {
  const PeerCase& c = GetParam();
  auto value = parse_peer_json(c.text, kLimit);
  if (c.expected == nullptr) {
    // The dump is evaluated only when the expectation fails, which is when a value exists.
    EXPECT_FALSE(value.has_value()) << value->dump();
  } else {
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->dump(-1, ' ', /*ensure_ascii=*/true), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerJsonTest, ::testing::ValuesIn(kPeerCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(PeerJsonTest, ReplacementKeepsTheLengthAndCopiesOnlyWhenNeeded) {
  // A complete pair needs no change, and in the second string the first backslash escapes the
  // other, so "ud800" is plain text.
  EXPECT_EQ(replace_lone_surrogate_escapes(R"(["\ud83d\ude00","\\ud800"])"), std::nullopt);
  EXPECT_EQ(replace_lone_surrogate_escapes(R"(["\ud83d","\udbff\udfff","\udfff"])"),
            R"(["\uFFFD","\udbff\udfff","\uFFFD"])");
}

}  // namespace
}  // namespace corvel::shell
