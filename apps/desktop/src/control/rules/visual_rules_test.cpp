// Checks and approval texts of visual action requests.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "control/rules/action_texts.hpp"
#include "control/rules/request_readers.hpp"
#include "control/rules/visual_request.hpp"

namespace corvel::control {
namespace {

namespace t = action_texts;

// Reads a request that must be well formed, since these tests are about the checks and texts. A
// reading failure is recorded with its text, and a default request is returned so that the caller
// can go on; the fatal `ASSERT` macros cannot be used in a function that returns a value.
VisualActionRequest read(const std::string& json) {
  auto request = read_visual_request(shell::Json::parse(json));
  EXPECT_TRUE(request) << json << ": " << request.error();
  return request ? *request : VisualActionRequest{};
}

std::string repeat(const std::string& piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Built through the JSON library so that quotes and control characters are escaped. A raw line
// feed pasted into a JSON string would fail to parse and never reach the check.
std::string typed(const std::string& text) { return shell::Json{{"kind", "type_text"}, {"text", text}}.dump(); }

struct CheckCase {
  std::string name;
  std::string json;
  // Compared in full with the answer, so a case also proves which of several possible refusals
  // came first.
  std::string_view refusal;  // empty: passes
};

// The names appear in the test names, so they must be unique and hold only ASCII letters, digits
// and underscores.
struct CaseName {
  std::string operator()(const testing::TestParamInfo<CheckCase>& param) const { return param.param.name; }
};

class VisualChecks : public testing::TestWithParam<CheckCase> {};

TEST_P(VisualChecks, PassOrRefuseWithTheExactSentence) {
  auto checked = check_visual_request(read(GetParam().json));
  if (GetParam().refusal.empty()) {
    EXPECT_TRUE(checked) << checked.error();
  } else {
    // Fatal, because `error()` may only be read when there is a failure.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), GetParam().refusal);
  }
}

// Limits are tried on both sides, such as 1440 and 1441 for the width. Several cases break two
// rules at once to pin the order: zero for both edges must name the width, an `x` of 1e6 with
// three clicks must name `x`, and F5 with five modifiers must name the key. The text of 512
// two-byte characters meets both text limits exactly, at 512 characters and 1024 bytes.
INSTANTIATE_TEST_SUITE_P(
    ByKind, VisualChecks,
    testing::Values(
        CheckCase{"capture_default", R"({"kind":"capture_screen"})", {}},
        CheckCase{"capture_smallest", R"({"kind":"capture_screen","max_width":160,"max_height":160})", {}},
        CheckCase{"capture_largest", R"({"kind":"capture_screen","max_width":1440,"max_height":1000})", {}},
        CheckCase{"capture_width_159", R"({"kind":"capture_screen","max_width":159})", t::kCaptureWidth},
        CheckCase{"capture_width_1441", R"({"kind":"capture_screen","max_width":1441})", t::kCaptureWidth},
        CheckCase{"capture_width_0", R"({"kind":"capture_screen","max_width":0,"max_height":0})", t::kCaptureWidth},
        CheckCase{"capture_height_1001", R"({"kind":"capture_screen","max_height":1001})", t::kCaptureHeight},
        CheckCase{"move_edges", R"({"kind":"mouse_move","x":100000,"y":-100000})", {}},
        CheckCase{"move_x_beyond", R"({"kind":"mouse_move","x":100000.5,"y":0})", t::kMouseX},
        CheckCase{"move_y_beyond", R"({"kind":"mouse_move","x":5,"y":-100001})", t::kMouseY},
        CheckCase{"click_default_count", R"({"kind":"mouse_click","x":1,"y":2,"button":"left"})", {}},
        CheckCase{"click_double", R"({"kind":"mouse_click","x":1,"y":2,"button":"left","click_count":2})", {}},
        CheckCase{"click_zero", R"({"kind":"mouse_click","x":1,"y":2,"button":"left","click_count":0})",
                  t::kClickCount},
        CheckCase{"click_three", R"({"kind":"mouse_click","x":1,"y":2,"button":"left","click_count":3})",
                  t::kClickCount},
        CheckCase{"click_x_first", R"({"kind":"mouse_click","x":1e6,"y":2,"button":"left","click_count":3})",
                  t::kMouseX},
        CheckCase{"scroll_zero", R"({"kind":"scroll","delta_x":0,"delta_y":0})", t::kScrollDeltas},
        CheckCase{"scroll_edges", R"({"kind":"scroll","delta_x":2000,"delta_y":-2000})", {}},
        CheckCase{"scroll_2001", R"({"kind":"scroll","delta_x":2001,"delta_y":0})", t::kScrollDeltas},
        CheckCase{"scroll_most_negative", R"({"kind":"scroll","delta_x":-2147483648,"delta_y":1})", t::kScrollDeltas},
        CheckCase{"scroll_one_line", R"({"kind":"scroll","delta_x":0,"delta_y":1})", {}},
        CheckCase{"text_empty", typed(""), t::kTypedText},
        CheckCase{"text_512_two_byte", typed(repeat("\u00E9", 512)), {}},
        CheckCase{"text_513_chars", typed(repeat("a", 513)), t::kTypedText},
        CheckCase{"text_1026_bytes", typed(repeat("\u20AC", 342)), t::kTypedText},
        CheckCase{"text_line_feed", typed("a\nb"), t::kTypedText}, CheckCase{"text_tab", typed("a\tb"), t::kTypedText},
        CheckCase{"text_zero_width", typed("a\u200Bb"), t::kTypedText},
        CheckCase{"key_enter_spaced", R"({"kind":"key_press","key":" Enter "})", {}},
        CheckCase{"key_letter_capital", R"({"kind":"key_press","key":"A"})", {}},
        CheckCase{"key_digit", R"({"kind":"key_press","key":"7","modifiers":["control","shift"]})", {}},
        CheckCase{"key_name_underscore", R"({"kind":"key_press","key":"Page_Down"})", {}},
        CheckCase{"key_unicode_space_trimmed", "{\"kind\":\"key_press\",\"key\":\"\u3000tab\u00A0\"}", {}},
        CheckCase{"key_f5", R"({"kind":"key_press","key":"F5"})", t::kKeyNotBounded},
        CheckCase{"key_non_ascii_letter", "{\"kind\":\"key_press\",\"key\":\"\u00E4\"}", t::kKeyNotBounded},
        CheckCase{"key_empty", R"({"kind":"key_press","key":""})", t::kKeyNotBounded},
        CheckCase{"key_spaces", R"({"kind":"key_press","key":"   "})", t::kKeyNotBounded},
        CheckCase{"key_checked_before_modifiers",
                  R"({"kind":"key_press","key":"F5","modifiers":["shift","command","control","option","shift"]})",
                  t::kKeyNotBounded},
        CheckCase{"five_modifiers",
                  R"({"kind":"key_press","key":"a","modifiers":["shift","command","control","option","shift"]})",
                  t::kTooManyModifiers},
        CheckCase{"repeated_modifier", R"({"kind":"key_press","key":"a","modifiers":["shift","shift"]})",
                  t::kRepeatedModifier}),
    CaseName{});

// JSON has no way to write infinity or NaN, so these requests are built directly and do not go
// through `read`. Using a move for `x` and a click for `y` covers both overloads that take
// coordinates.
TEST(VisualChecks, CoordinatesMustBeFinite) {
  for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    auto x = check_visual_request({MouseMove{bad, 0}});
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error(), t::kMouseX);
    auto y = check_visual_request({MouseClick{0, bad, MouseButton::left, std::nullopt}});
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error(), t::kMouseY);
  }
}

struct SummaryCase {
  std::string name;
  std::string json;
  std::string summary;
};

// Used by the plain summary test and again under a comma-decimal locale, so a case added here is
// checked in both. 45.25 and 33.25 are exact in binary, so they are true ties and go to the even
// digit: 45.2 and 33.2. 33.35 and -0.05 are stored slightly further from zero than written, so
// they become 33.4 and -0.1.
const std::vector<SummaryCase> kSummaryCases{
    SummaryCase{"capture_width_only", R"({"kind":"capture_screen","max_width":800})",
                "Capture the visible main display once, resized within 800 \u00D7 1000 pixels. The image is capped "
                "at 6 MiB."},
    SummaryCase{"move", R"({"kind":"mouse_move","x":12,"y":33.35})", "Move the pointer once to (12.0, 33.4)."},
    SummaryCase{"move_tie_to_even", R"({"kind":"mouse_move","x":33.25,"y":-0.05})",
                "Move the pointer once to (33.2, -0.1)."},
    SummaryCase{"double_click", R"({"kind":"mouse_click","x":120,"y":45.25,"button":"right","click_count":2})",
                "right-click once at (120.0, 45.2) using 2 clicks."},
    SummaryCase{"single_click", R"({"kind":"mouse_click","x":120,"y":45.25,"button":"center"})",
                "center-click once at (120.0, 45.2) using 1 click."},
    SummaryCase{"scroll", R"({"kind":"scroll","delta_x":0,"delta_y":-3})",
                "Scroll once by horizontal 0 and vertical -3 lines."},
    SummaryCase{"type_text_quotes", typed("say \u201Chi\u201D"),
                "Type this exact text once:\n\n\u201Csay \\\u201Chi\\\u201D\u201D"},
    SummaryCase{"key_press", R"({"kind":"key_press","key":"a","modifiers":["shift","command"]})",
                "Press this exact key once: Shift + Command + a"},
    SummaryCase{"key_alone", R"({"kind":"key_press","key":"escape"})", "Press this exact key once: escape"}};

class VisualSummaries : public testing::TestWithParam<SummaryCase> {};

TEST_P(VisualSummaries, TellExactlyWhatWillHappen) {
  EXPECT_EQ(visual_summary(read(GetParam().json)), GetParam().summary);
}

INSTANTIATE_TEST_SUITE_P(ByKind, VisualSummaries, testing::ValuesIn(kSummaryCases),
                         [](const testing::TestParamInfo<SummaryCase>& param) { return param.param.name; });

// de_DE.UTF-8 (a comma before the decimals) compiled once from the sources of Debian's `locales`
// package into a folder of the build tree, for LOCPATH; empty when it cannot be made.
std::string comma_decimal_locale_folder() {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(CORVEL_LOCALE_CACHE);
  // A finished folder is used again. The numeric part is looked for because it holds the decimal
  // comma the test depends on.
  if (fs::exists(folder / "de_DE.UTF-8" / "LC_NUMERIC")) return folder.string();
  if (!fs::exists("/usr/share/i18n/locales/de_DE")) return {};
  fs::create_directories(folder);
  // Each process compiles into a folder of its own, named by its process id, so that tests running
  // at the same time do not write over each other and a half-made locale never stands under the
  // final name.
  const fs::path staging = folder / (".staging-" + std::to_string(::getpid()));
  const std::string command = "localedef -i de_DE -f UTF-8 '" + staging.string() + "' 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  std::error_code ignored;
  // Passing an error code keeps a lost race from throwing: the rename fails when the other process
  // has already put a filled folder there.
  fs::rename(staging, folder / "de_DE.UTF-8", ignored);  // another process may have been first
  // Clears the staging folder after a failed rename. After a successful one it no longer exists,
  // and removing it does nothing.
  fs::remove_all(staging, ignored);
  // The answer depends on the locale being there, not on which process made it.
  return fs::exists(folder / "de_DE.UTF-8" / "LC_NUMERIC") ? folder.string() : std::string();
}

// GTK sets the process locale from the environment, so the texts must not follow it. Run in a
// child process of the test, which changes its environment and locale.
TEST(VisualSummaries, NumbersIgnoreACommaDecimalLocale) {
  // In this style the child starts the test program afresh and runs this test from its beginning,
  // so the folder is looked up again there and found ready. It also avoids forking a process that
  // may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = comma_decimal_locale_folder();
  ASSERT_FALSE(folder.empty()) << "de_DE.UTF-8 cannot be made: install Debian's locales package (scripts/deps)";
  // Passes only when the child ends with code 0. The empty pattern accepts whatever it printed.
  // `LOCPATH` must be set before `setlocale`, which looks there for the locale.
  EXPECT_EXIT(
      {
        ::setenv("LOCPATH", folder.c_str(), 1);
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
          // The exit codes tell the causes apart: 2 when the locale cannot be set, 3 when it is
          // set but `snprintf` still does not write "0,5", and 1 when a summary is wrong. Without
          // the first two, the test could pass without a comma locale ever being in force.
          std::fprintf(stderr, "the locale is not in force\n");
          std::_Exit(2);
        }
        char comma[16];
        std::snprintf(comma, sizeof comma, "%.1f", 0.5);
        if (std::string(comma) != "0,5") std::_Exit(3);
        int wrong = 0;
        for (const auto& c : kSummaryCases) {
          const std::string got = visual_summary(read(c.json));
          if (got != c.summary) {
            // Each wrong text is printed before the child ends, so one run shows all the summaries
            // that follow the locale and not just the first.
            std::fprintf(stderr, "%s: %s\n", c.name.c_str(), got.c_str());
            ++wrong;
          }
        }
        std::_Exit(wrong == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Written out in full, including the blank line on either side of the summary, so a change to the
// fixed opening or closing shows up here.
TEST(VisualSummaries, ConfirmationTextFramesTheSummary) {
  EXPECT_EQ(visual_confirmation_text(read(R"({"kind":"scroll","delta_x":1,"delta_y":2})")),
            "Corvel may perform this exact desktop action one time.\n\nScroll once by horizontal 1 and vertical 2 "
            "lines.\n\nThe approval expires shortly and cannot be reused.");
}

TEST(VisualTexts, FixedSentencesHaveTheirLengths) {
  auto chars = [](std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  // Lengths are compared instead of the sentences themselves, so a dropped or added character is
  // noticed, while a change that keeps the length is not. An intended rewording needs its number
  // changed here as well.
  EXPECT_EQ(chars(t::kVisualOnlyOnMac), 73u);
  EXPECT_EQ(chars(t::kVisualAdapterUnavailable), 133u);
  EXPECT_EQ(chars(t::kTypedText), 118u);
  EXPECT_EQ(chars(t::kInspectionBoundary), 112u);
  EXPECT_EQ(chars(t::kNotInAllowlist), 213u);
}

}  // namespace
}  // namespace corvel::control
