// The readers of the "request" argument: which JSON shapes become a request, and the wording
// of each fault (which the dispatcher wraps in the shell's refusal).
#include <string>

#include <gtest/gtest.h>

#include "control/rules/request_readers.hpp"

namespace corvel::control {
namespace {

// One row of a table. `name` becomes the end of the test's name, so it must be unique within its
// table and hold only letters, digits and underscores. `json` must be well formed, since a syntax
// error throws before the reader is called. `fault` is compared in full, not as a fragment.
struct ReaderCase {
  std::string name;
  std::string json;
  std::string fault;  // empty: accepted
};

// Names each generated test after its row, as in
// `Shapes/TerminalRequestReader.AcceptsOrDescribesTheFault/timeout_negative`; GoogleTest would
// otherwise append the row's index.
struct CaseName {
  std::string operator()(const testing::TestParamInfo<ReaderCase>& param) const { return param.param.name; }
};

// Holds no state; the type only ties the TEST_P body to the rows instantiated for it.
class TerminalRequestReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(TerminalRequestReader, AcceptsOrDescribesTheFault) {
  auto read = read_terminal_request(shell::Json::parse(GetParam().json));
  if (GetParam().fault.empty()) {
    // The streamed `error()` is evaluated only when the check fails, which is exactly when there
    // is an error to read.
    EXPECT_TRUE(read) << read.error();
  } else {
    // ASSERT ends the test here if a request came back, because `error()` must not be called on a
    // result that holds a value.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), GetParam().fault);
  }
}

// The timeout rows separate two faults. -1 is a JSON integer outside u64, so it is an invalid
// value; 100.0 and 1e3 parse as floating point, so they are an invalid type although both are
// whole numbers, and 1e3 is reported in its dumped form, `1000.0`. In `four_elements` the length
// is refused before an element is read. `object_nulls` shows that null counts as absent for the
// two optional fields, while a missing `argv` is a fault.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TerminalRequestReader,
    testing::Values(
        ReaderCase{"object", R"({"argv":["rg","x"],"workingDirectory":"src","timeoutMs":100,"extra":1})", ""},
        ReaderCase{"object_nulls", R"({"argv":["pwd"],"workingDirectory":null,"timeoutMs":null})", ""},
        ReaderCase{"array_one", R"([["pwd"]])", ""}, ReaderCase{"array_three", R"([["pwd"],"src",100])", ""},
        ReaderCase{"string", R"("pwd")", "invalid type: string \"pwd\", expected struct TerminalRequest"},
        ReaderCase{"number", "5", "invalid type: integer `5`, expected struct TerminalRequest"},
        ReaderCase{"null", "null", "invalid type: null, expected struct TerminalRequest"},
        ReaderCase{"missing_argv", R"({"workingDirectory":"src"})", "missing field `argv`"},
        ReaderCase{"argv_string", R"({"argv":"pwd"})", "invalid type: string \"pwd\", expected a sequence"},
        ReaderCase{"argv_element", R"({"argv":["rg",1]})", "invalid type: integer `1`, expected a string"},
        ReaderCase{"folder_number", R"({"argv":["pwd"],"workingDirectory":3})",
                   "invalid type: integer `3`, expected a string"},
        ReaderCase{"timeout_negative", R"({"argv":["pwd"],"timeoutMs":-1})",
                   "invalid value: integer `-1`, expected u64"},
        ReaderCase{"timeout_fraction", R"({"argv":["pwd"],"timeoutMs":100.0})",
                   "invalid type: floating point `100.0`, expected u64"},
        ReaderCase{"timeout_exponent", R"({"argv":["pwd"],"timeoutMs":1e3})",
                   "invalid type: floating point `1000.0`, expected u64"},
        ReaderCase{"timeout_string", R"({"argv":["pwd"],"timeoutMs":"100"})",
                   "invalid type: string \"100\", expected u64"},
        ReaderCase{"empty_array", "[]", "invalid length 0, expected struct TerminalRequest with 1 to 3 elements"},
        ReaderCase{"four_elements", R"([["pwd"],null,null,1])", "invalid length 4, expected fewer elements in array"},
        ReaderCase{"array_argv_wrong", R"([5])", "invalid type: integer `5`, expected a sequence"}),
    CaseName{});

// The table checks only that a shape is accepted; this test checks where the values land, and that
// a one-element array leaves both optional fields empty.
TEST(TerminalRequestReader, ArrayFormFillsTheFieldsInOrder) {
  auto read = read_terminal_request(shell::Json::parse(R"([["rg","x"],"src",250])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->argv, (std::vector<std::string>{"rg", "x"}));
  // An empty optional never equals a plain value, so this comparison and the next check presence
  // and content at once.
  EXPECT_EQ(read->working_directory, "src");
  EXPECT_EQ(read->timeout_ms, 250u);
  auto shortest = read_terminal_request(shell::Json::parse(R"([["pwd"]])"));
  ASSERT_TRUE(shortest);
  EXPECT_FALSE(shortest->working_directory);
  EXPECT_FALSE(shortest->timeout_ms);
}

// A fixture separate from the terminal one, because rows are attached to a suite by its type and
// each suite calls a different reader.
class VisualRequestReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(VisualRequestReader, AcceptsOrDescribesTheFault) {
  auto read = read_visual_request(shell::Json::parse(GetParam().json));
  if (GetParam().fault.empty()) {
    EXPECT_TRUE(read) << read.error();
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), GetParam().fault);
  }
}

// The tags in the order of the alternatives in `VisualActionRequest::action`. A std::string rather
// than a literal pointer, so that the `unknown_kind` row can join it with `+`.
const std::string kKinds = "`capture_screen`, `mouse_move`, `mouse_click`, `scroll`, `type_text`, `key_press`";

// The range rows sit one past each limit: 4294967296 for u32, 256 for u8 and 2147483648 for i32.
// Lengths in the array form leave out the tag, so `["mouse_move",10]` is reported as length 1 and
// `["scroll",1,2,3]` as length 3. Null is accepted for `max_width` but refused for `modifiers`,
// and `button` is required although the struct defaults it to left. A button may be a plain string
// or an object with the name as its key, holding null or an empty object.
INSTANTIATE_TEST_SUITE_P(
    Shapes, VisualRequestReader,
    testing::Values(
        ReaderCase{"capture_default", R"({"kind":"capture_screen"})", ""},
        ReaderCase{"capture_null_width", R"({"kind":"capture_screen","max_width":null})", ""},
        ReaderCase{"move_unknown_key_ignored", R"({"kind":"mouse_move","x":1,"y":2,"z":3})", ""},
        ReaderCase{"move_array", R"(["mouse_move",10,20])", ""},
        ReaderCase{"click_button_object", R"({"kind":"mouse_click","x":1,"y":2,"button":{"right":null}})", ""},
        ReaderCase{"click_button_empty_object", R"({"kind":"mouse_click","x":1,"y":2,"button":{"center":{}}})", ""},
        ReaderCase{"key_without_modifiers", R"(["key_press","a"])", ""},
        ReaderCase{"capture_array_empty", R"(["capture_screen"])", ""},
        ReaderCase{"string", R"("capture_screen")",
                   "invalid type: string \"capture_screen\", expected internally tagged enum VisualActionRequest"},
        ReaderCase{"missing_kind", R"({"x":1})", "missing field `kind`"},
        ReaderCase{"kind_number", R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
        ReaderCase{"unknown_kind", R"({"kind":"drag"})", "unknown variant `drag`, expected one of " + kKinds},
        ReaderCase{"width_fraction", R"({"kind":"capture_screen","max_width":800.0})",
                   "invalid type: floating point `800.0`, expected u32"},
        ReaderCase{"width_exponent", R"({"kind":"capture_screen","max_width":8e2})",
                   "invalid type: floating point `800.0`, expected u32"},
        ReaderCase{"width_negative", R"({"kind":"capture_screen","max_width":-1})",
                   "invalid value: integer `-1`, expected u32"},
        ReaderCase{"width_too_large", R"({"kind":"capture_screen","max_width":4294967296})",
                   "invalid value: integer `4294967296`, expected u32"},
        ReaderCase{"x_missing", R"({"kind":"mouse_move","y":2})", "missing field `x`"},
        ReaderCase{"x_string", R"({"kind":"mouse_move","x":"1","y":2})", "invalid type: string \"1\", expected f64"},
        ReaderCase{"button_missing", R"({"kind":"mouse_click","x":1,"y":2})", "missing field `button`"},
        ReaderCase{"button_capital", R"({"kind":"mouse_click","x":1,"y":2,"button":"Left"})",
                   "unknown variant `Left`, expected one of `left`, `right`, `center`"},
        ReaderCase{"button_number", R"({"kind":"mouse_click","x":1,"y":2,"button":1})",
                   "invalid type: integer `1`, expected variant identifier"},
        ReaderCase{"click_count_256", R"({"kind":"mouse_click","x":1,"y":2,"button":"left","click_count":256})",
                   "invalid value: integer `256`, expected u8"},
        ReaderCase{"scroll_i32_range", R"({"kind":"scroll","delta_x":2147483648,"delta_y":0})",
                   "invalid value: integer `2147483648`, expected i32"},
        ReaderCase{"text_number", R"({"kind":"type_text","text":5})", "invalid type: integer `5`, expected a string"},
        ReaderCase{"modifiers_null", R"({"kind":"key_press","key":"a","modifiers":null})",
                   "invalid type: null, expected a sequence"},
        ReaderCase{"modifier_capital", R"({"kind":"key_press","key":"a","modifiers":["Shift"]})",
                   "unknown variant `Shift`, expected one of `command`, `control`, `option`, `shift`"},
        ReaderCase{"move_array_short", R"(["mouse_move",10])",
                   "invalid length 1, expected struct variant VisualActionRequest::MouseMove with 2 elements"},
        ReaderCase{"click_array_short", R"(["mouse_click",1,2])",
                   "invalid length 2, expected struct variant VisualActionRequest::MouseClick with 4 elements"},
        ReaderCase{"type_array_short", R"(["type_text"])",
                   "invalid length 0, expected struct variant VisualActionRequest::TypeText with 1 element"},
        ReaderCase{"key_array_short", R"(["key_press"])",
                   "invalid length 0, expected struct variant VisualActionRequest::KeyPress with 2 elements"},
        ReaderCase{"scroll_array_long", R"(["scroll",1,2,3])", "invalid length 3, expected fewer elements in array"},
        ReaderCase{"empty_array", "[]", "invalid length 0, expected internally tagged enum VisualActionRequest"}),
    CaseName{});

TEST(VisualRequestReader, ReadsEachVariantsFields) {
  auto click = read_visual_request(shell::Json::parse(R"(["mouse_click",120,45.25,"right",2])"));
  ASSERT_TRUE(click);
  // `std::get` throws if the variant holds another alternative, so this line also checks that the
  // tag chose `MouseClick`.
  const auto& c = std::get<MouseClick>(click->action);
  EXPECT_EQ(click->kind(), "mouse_click");
  EXPECT_EQ(c.x, 120.0);
  // 45.25 has an exact binary form, so comparing doubles for equality is sound here.
  EXPECT_EQ(c.y, 45.25);
  EXPECT_EQ(c.button, MouseButton::right);
  EXPECT_EQ(c.click_count, 2);

  // Mixes both spellings of a modifier, the plain string and the object with a null value, and
  // expects the order of the request to be kept.
  auto key = read_visual_request(
      shell::Json::parse(R"({"kind":"key_press","key":"a","modifiers":["shift",{"command":null}]})"));
  ASSERT_TRUE(key);
  EXPECT_EQ(std::get<KeyPress>(key->action).modifiers,
            (std::vector<KeyModifier>{KeyModifier::shift, KeyModifier::command}));
}

}  // namespace
}  // namespace corvel::control
