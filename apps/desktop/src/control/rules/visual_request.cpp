// Reading, checking and describing visual action requests.
#include "control/rules/visual_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include "control/rules/action_texts.hpp"
#include "control/rules/json_fault.hpp"
#include "control/rules/request_readers.hpp"
#include "control/rules/sentence.hpp"
#include "control/rules/text_rules.hpp"

namespace corvel::control {
namespace {

using shell::Json;
// The result of the readers below: the value, or the text of the failure. Callers hand a failure
// up unchanged, so the first one met while reading is what the outer caller receives.
template <class T>
using Read = tl::expected<T, std::string>;

// The position is the kind number used everywhere else: `read_variant` switches on it, `kArity` is
// indexed by it and `kind()` indexes this table with `action.index()`. A new kind must take the
// same place in all of them and in the variant held by `action`.
constexpr std::array<std::string_view, 6> kKinds{"capture_screen", "mouse_move", "mouse_click",
                                                 "scroll",         "type_text",  "key_press"};
// The order must follow `MouseButton`, because a position found here is cast to the enum and
// `button_name` casts the enum back to a position.
constexpr std::array<std::string_view, 3> kButtons{"left", "right", "center"};
// The order must follow `KeyModifier`, to which positions are cast. `Summary` uses the same number
// to index `kModifierNames`.
constexpr std::array<std::string_view, 4> kModifiers{"command", "control", "option", "shift"};

std::string unknown_variant(std::string_view name, std::span<const std::string_view> accepted) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(accepted[i]) + "`";
  }
  return text;
}

// A name among `accepted`, given as a string or as an object whose only key is the name and
// whose value is null or an empty object.
Read<std::size_t> read_name(const Json& value, std::span<const std::string_view> accepted) {
  const Json* name = &value;
  // Holds the name taken from the object form. It is declared out here because `name` may point to
  // it after the `if` block has ended.
  Json key;
  if (value.is_object()) {
    if (value.size() != 1) return tl::unexpected(json_fault::invalid_value(value, "map with a single key"));
    const Json& inner = value.begin().value();
    // So `"left"`, `{"left":null}` and `{"left":{}}` all read as the same name, while `{"left":1}`
    // is refused for its value before the name is even looked up.
    if (!inner.is_null() && !(inner.is_object() && inner.empty())) {
      return tl::unexpected(json_fault::invalid_type(inner, "unit variant"));
    }
    key = value.begin().key();
    name = &key;
  }
  if (!name->is_string()) return tl::unexpected(json_fault::invalid_type(*name, "variant identifier"));
  const auto& text = name->get_ref<const std::string&>();
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (accepted[i] == text) return i;
  }
  return tl::unexpected(unknown_variant(text, accepted));
}

// Whole numbers are taken too: 12 reads as 12.0. The size is not looked at here; `Checker` applies
// the coordinate limit later.
Read<double> read_f64(const Json& value) {
  if (!value.is_number()) return tl::unexpected(json_fault::invalid_type(value, "f64"));
  return value.get<double>();
}

Read<std::string> read_string(const Json& value) {
  if (!value.is_string()) return tl::unexpected(json_fault::invalid_type(value, "a string"));
  return value.get<std::string>();
}

// A missing field and an explicit null both give an unset optional, which is a success. Callers
// can therefore not tell the two apart, and only a value that is present can fail.
template <class T>
Read<std::optional<T>> read_optional_integer(const Json* value, std::string_view expected) {
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto n = json_fault::read_integer<T>(*value, expected);
  if (!n) return tl::unexpected(n.error());
  return std::optional<T>(*n);
}

Read<std::vector<KeyModifier>> read_modifiers(const Json* value) {
  std::vector<KeyModifier> modifiers;
  // A missing list means no modifiers. An explicit null is not the same here: it goes on to the
  // array test and is refused as a wrong type.
  if (value == nullptr) return modifiers;
  if (!value->is_array()) return tl::unexpected(json_fault::invalid_type(*value, "a sequence"));
  for (const auto& element : *value) {
    auto index = read_name(element, kModifiers);
    if (!index) return tl::unexpected(index.error());
    // Order and repeats are kept as given. The order shows in the summary, and repeats are left
    // for `Checker` to refuse.
    modifiers.push_back(static_cast<KeyModifier>(*index));
  }
  return modifiers;
}

// The fields of one variant, found by name (object form) or by position (array form). A
// missing field is nullptr.
class Fields {
 public:
  // `read_variant` passes both a position and a name for each field, and each form uses the one it
  // needs. That way one reading routine serves objects and arrays alike.
  virtual ~Fields() = default;
  virtual const Json* get(std::size_t position, std::string_view name) const = 0;
  // The failure for a required field that is missing.
  virtual std::string missing(std::size_t position, std::string_view name) const = 0;
};

// Finds fields by name and ignores the position. It keeps only a reference, so the object must
// outlive it. Keys that no reader asks for go unnoticed.
class MapFields final : public Fields {
 public:
  explicit MapFields(const Json& object) : object_(object) {}
  const Json* get(std::size_t, std::string_view name) const override {
    auto it = object_.find(std::string(name));
    return it == object_.end() ? nullptr : &*it;
  }
  std::string missing(std::size_t, std::string_view name) const override { return json_fault::missing_field(name); }

 private:
  const Json& object_;
};

class SeqFields final : public Fields {
 public:
  SeqFields(const Json& array, std::string expected) : array_(array), expected_(std::move(expected)) {}
  const Json* get(std::size_t position, std::string_view) const override {
    // Element 0 is the kind, so field 0 sits at index 1. In `["mouse_move", 5]` field 0 is the 5,
    // and field 1 would need index 2, which is not below the size 2, so it is missing. The bound
    // must be tested first because indexing a const array does not check it.
    return position + 1 < array_.size() ? &array_[position + 1] : nullptr;
  }
  std::string missing(std::size_t, std::string_view) const override {
    // The kind is not counted, so `["mouse_move", 5]` reports a length of 1. The subtraction needs
    // a non-empty array, which `read_visual_request` makes sure of.
    return json_fault::invalid_length(array_.size() - 1, expected_);
  }

 private:
  const Json& array_;
  std::string expected_;
};

// Only an absent field counts as missing. A null that is present goes to `read`, which decides on
// it, so a null `x` fails as a wrong type and not as a missing field.
template <class T, class Reader>
auto required(const Fields& fields, std::size_t position, std::string_view name, Reader read) -> Read<T> {
  const Json* value = fields.get(position, name);
  if (value == nullptr) return tl::unexpected(fields.missing(position, name));
  return read(*value);
}

// Declares `var` with the value read, or returns the failure from the enclosing function. It
// expands to several statements, so it needs a braced block around it and cannot be the body of a
// bare `if`. A comma in `expr` outside round brackets, as between two template arguments, would
// split the macro's arguments.
#define CORVEL_READ(var, expr)                                \
  auto var##_read = (expr);                                   \
  if (!var##_read) return tl::unexpected(var##_read.error()); \
  auto var = std::move(*var##_read)

// Fields are read in the order of their positions, and the first failure ends the reading. The
// positions are part of the array form, so changing one changes which element is taken. `kind`
// must be an index into `kKinds`; the last of them, 5, is handled by `default`.
Read<VisualActionRequest> read_variant(std::size_t kind, const Fields& fields) {
  switch (kind) {
    case 0: {
      CORVEL_READ(width, read_optional_integer<std::uint32_t>(fields.get(0, "max_width"), "u32"));
      CORVEL_READ(height, read_optional_integer<std::uint32_t>(fields.get(1, "max_height"), "u32"));
      return VisualActionRequest{CaptureScreen{width, height}};
    }
    case 1: {
      CORVEL_READ(x, required<double>(fields, 0, "x", read_f64));
      CORVEL_READ(y, required<double>(fields, 1, "y", read_f64));
      return VisualActionRequest{MouseMove{x, y}};
    }
    case 2: {
      CORVEL_READ(x, required<double>(fields, 0, "x", read_f64));
      CORVEL_READ(y, required<double>(fields, 1, "y", read_f64));
      CORVEL_READ(button,
                  required<std::size_t>(fields, 2, "button", [](const Json& v) { return read_name(v, kButtons); }));
      CORVEL_READ(count, read_optional_integer<std::uint8_t>(fields.get(3, "click_count"), "u8"));
      return VisualActionRequest{MouseClick{x, y, static_cast<MouseButton>(button), count}};
    }
    case 3: {
      auto i32 = [](const Json& v) { return json_fault::read_integer<std::int32_t>(v, "i32"); };
      CORVEL_READ(dx, required<std::int32_t>(fields, 0, "delta_x", i32));
      CORVEL_READ(dy, required<std::int32_t>(fields, 1, "delta_y", i32));
      return VisualActionRequest{Scroll{dx, dy}};
    }
    case 4: {
      CORVEL_READ(text, required<std::string>(fields, 0, "text", read_string));
      return VisualActionRequest{TypeText{std::move(text)}};
    }
    default: {
      CORVEL_READ(key, required<std::string>(fields, 0, "key", read_string));
      CORVEL_READ(modifiers, read_modifiers(fields.get(1, "modifiers")));
      return VisualActionRequest{KeyPress{std::move(key), std::move(modifiers)}};
    }
  }
}

#undef CORVEL_READ

// The number of field elements each variant has and needs in the array form.
struct Arity {
  std::size_t fields;
  std::size_t required;
  std::string_view expected;
};
// One row for each kind, in the order of `kKinds`. The first number caps the elements after the
// kind, and the text goes into the failure for a missing field. The first row needs no text
// because both capture fields are optional and never ask for that failure.
constexpr std::array<Arity, 6> kArity{{
    {2, 0, ""},
    {2, 2, "struct variant VisualActionRequest::MouseMove with 2 elements"},
    {4, 4, "struct variant VisualActionRequest::MouseClick with 4 elements"},
    {2, 2, "struct variant VisualActionRequest::Scroll with 2 elements"},
    {1, 1, "struct variant VisualActionRequest::TypeText with 1 element"},
    {2, 2, "struct variant VisualActionRequest::KeyPress with 2 elements"},
}};

Read<std::size_t> read_kind(const Json& tag) { return read_name(tag, kKinds); }

// ---- checks ---------------------------------------------------------------------------------

tl::unexpected<std::string> refuse(std::string_view sentence) { return tl::unexpected(std::string(sentence)); }

// The limit itself is allowed on both sides: -100000 and 100000 pass, 100000.5 does not. Infinity
// and NaN are refused.
bool is_desktop_coordinate(double value) { return std::isfinite(value) && std::fabs(value) <= MAX_DESKTOP_COORDINATE; }

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The key trimmed of Unicode white space and lower-cased in ASCII; nothing when not UTF-8.
std::optional<std::string> key_text(std::string_view key) {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t at = 0;
  bool seen = false;
  // Works in byte offsets: `begin` is where the first character that is not white space starts,
  // `end` is just past the last one. For U+3000, "tab", U+00A0 the first space takes 3 bytes, so
  // `begin` is 3 and `end` is 6, which leaves "tab". White space inside the key stays.
  bool valid = for_each_code_point(key, [&](char32_t c) {
    // The number of bytes the character takes in UTF-8, worked out from its value because the
    // callback receives no offset.
    std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (!is_unicode_white_space(c)) {
      if (!seen) begin = at;
      seen = true;
      end = at + length;
    }
    at += length;
  });
  if (!valid) return std::nullopt;
  // With nothing but white space `seen` stays false and the text is empty, which `is_bounded_key`
  // then refuses.
  std::string text(key.substr(begin, seen ? end - begin : 0));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

constexpr std::array<std::string_view, 21> kKeyNames{"return",         "enter", "tab",        "space",
                                                     "escape",         "esc",   "backspace",  "delete",
                                                     "forward_delete", "up",    "up_arrow",   "down",
                                                     "down_arrow",     "left",  "left_arrow", "right",
                                                     "right_arrow",    "home",  "end",        "page_up",
                                                     "page_down"};

bool is_bounded_key(std::string_view key) {
  if (key.size() == 1) {
    char c = key[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  }
  return std::find(kKeyNames.begin(), kKeyNames.end(), key) != kKeyNames.end();
}

// One overload for each kind, picked by `std::visit`. Tests run in a fixed order and stop at the
// first failure, so that order decides which sentence is given when several things are wrong.
struct Checker {
  tl::expected<void, std::string> operator()(const CaptureScreen& a) const {
    // An unset edge passes, and the summary then shows the maximum for it. A given 0 is not the
    // same as unset and is refused.
    if (a.max_width && (*a.max_width < MIN_CAPTURE_EDGE || *a.max_width > MAX_CAPTURE_WIDTH)) {
      return refuse(action_texts::kCaptureWidth);
    }
    if (a.max_height && (*a.max_height < MIN_CAPTURE_EDGE || *a.max_height > MAX_CAPTURE_HEIGHT)) {
      return refuse(action_texts::kCaptureHeight);
    }
    return {};
  }
  tl::expected<void, std::string> operator()(const MouseMove& a) const {
    if (!is_desktop_coordinate(a.x)) return refuse(action_texts::kMouseX);
    if (!is_desktop_coordinate(a.y)) return refuse(action_texts::kMouseY);
    return {};
  }
  tl::expected<void, std::string> operator()(const MouseClick& a) const {
    if (!is_desktop_coordinate(a.x)) return refuse(action_texts::kMouseX);
    if (!is_desktop_coordinate(a.y)) return refuse(action_texts::kMouseY);
    if (a.click_count && *a.click_count != 1 && *a.click_count != 2) return refuse(action_texts::kClickCount);
    return {};
  }
  tl::expected<void, std::string> operator()(const Scroll& a) const {
    // Widened to 64 bits before the sign is turned: the magnitude of -2147483648 is 2147483648,
    // which does not fit in 32 bits, and negating it there would overflow.
    auto magnitude = [](std::int32_t v) {
      return v < 0 ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    };
    if (magnitude(a.delta_x) > MAX_SCROLL_DELTA || magnitude(a.delta_y) > MAX_SCROLL_DELTA ||
        (a.delta_x == 0 && a.delta_y == 0)) {
      return refuse(action_texts::kScrollDeltas);
    }
    return {};
  }
  tl::expected<void, std::string> operator()(const TypeText& a) const {
    std::size_t chars = 0;
    bool clean = true;
    bool valid = for_each_code_point(a.text, [&](char32_t c) {
      ++chars;
      if (is_forbidden_character(c)) clean = false;
    });
    // Bytes and characters are limited separately. 512 two-byte characters are exactly 1024 bytes
    // and pass, while 342 three-byte characters make 1026 bytes and fail with far fewer than 512
    // characters.
    if (!valid || !clean || a.text.empty() || a.text.size() > MAX_TYPED_TEXT_BYTES || chars > MAX_TYPED_TEXT_CHARS) {
      return refuse(action_texts::kTypedText);
    }
    return {};
  }
  tl::expected<void, std::string> operator()(const KeyPress& a) const {
    // The trimmed, lower-cased key serves only for this test. The request itself is const and
    // keeps the key as it was given.
    auto key = key_text(a.key);
    if (!key || !is_bounded_key(*key)) return refuse(action_texts::kKeyNotBounded);
    // The count comes before the search for repeats, so five modifiers give the sentence about too
    // many even when one is repeated. It also keeps the pairwise comparison below to six pairs at
    // most.
    if (a.modifiers.size() > MAX_KEY_MODIFIERS) return refuse(action_texts::kTooManyModifiers);
    for (std::size_t i = 0; i < a.modifiers.size(); ++i) {
      for (std::size_t j = i + 1; j < a.modifiers.size(); ++j) {
        if (a.modifiers[i] == a.modifiers[j]) return refuse(action_texts::kRepeatedModifier);
      }
    }
    return {};
  }
};

// ---- summaries ------------------------------------------------------------------------------

// One digit after the decimal point, correctly rounded (ties to even on the exact value), with a
// full stop whatever the process locale says (GTK sets it from the environment).
std::string one_decimal(double value) {
  // A coordinate that passed the check needs 9 characters at most, as in "-100000.0". `to_chars`
  // writes no closing zero, so the string is built from the two pointers.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return std::string(buffer, written.ptr);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text. The replacements used here contain the very
  // character being sought, so starting again at `at` would find it for ever. `from` must not be
  // empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `fill` takes the first "{}" left, so the values go in in order; only a typed text or key can
// hold a "{}" itself, and it is the one value of its sentence.
struct Summary {
  std::string operator()(const CaptureScreen& a) const {
    return fill(fill(fill(action_texts::kCaptureSummary, std::to_string(a.max_width.value_or(MAX_CAPTURE_WIDTH))),
                     std::to_string(a.max_height.value_or(MAX_CAPTURE_HEIGHT))),
                std::to_string(MAX_CAPTURE_MIB));
  }
  std::string operator()(const MouseMove& a) const {
    return fill(fill(action_texts::kMoveSummary, one_decimal(a.x)), one_decimal(a.y));
  }
  std::string operator()(const MouseClick& a) const {
    const unsigned count = a.click_count.value_or(1);
    const std::string at =
        fill(fill(fill(count == 1 ? action_texts::kClickSummary : action_texts::kClicksSummary, button_name(a.button)),
                  one_decimal(a.x)),
             one_decimal(a.y));
    // The wording for several clicks has one more "{}", after the coordinates, for the count. The
    // wording for one click has the count written out.
    return count == 1 ? at : fill(at, std::to_string(count));
  }
  std::string operator()(const Scroll& a) const {
    return fill(fill(action_texts::kScrollSummary, std::to_string(a.delta_x)), std::to_string(a.delta_y));
  }
  std::string operator()(const TypeText& a) const {
    // The sentence puts the typed text between curly quotes, so those inside it get a backslash
    // and can be told from the closing one.
    std::string text = replace_all(a.text, "\u201C", "\\\u201C");
    text = replace_all(std::move(text), "\u201D", "\\\u201D");
    return fill(action_texts::kTypeSummary, text);
  }
  std::string operator()(const KeyPress& a) const {
    std::string keys;
    for (auto modifier : a.modifiers) {
      keys += action_texts::kModifierNames[static_cast<std::size_t>(modifier)];
      keys += action_texts::kModifierJoin;
    }
    return fill(action_texts::kKeySummary, keys + a.key);
  }
};

}  // namespace

std::string_view VisualActionRequest::kind() const { return kKinds[action.index()]; }
std::string_view button_name(MouseButton button) { return kButtons[static_cast<std::size_t>(button)]; }

// An object is read by field name, an array by position after the kind, so
// `{"kind":"mouse_move","x":12,"y":5}` and `["mouse_move",12,5]` give the same request. Only shape
// and type are settled here; limits such as the largest coordinate are left to
// `check_visual_request`, which callers must run separately.
tl::expected<VisualActionRequest, std::string> read_visual_request(const shell::Json& value) {
  if (value.is_object()) {
    auto tag = value.find("kind");
    if (tag == value.end()) return tl::unexpected(json_fault::missing_field("kind"));
    auto kind = read_kind(*tag);
    if (!kind) return tl::unexpected(kind.error());
    return read_variant(*kind, MapFields(value));
  }
  if (value.is_array()) {
    if (value.empty())
      return tl::unexpected(json_fault::invalid_length(0, "internally tagged enum VisualActionRequest"));
    auto kind = read_kind(value[0]);
    if (!kind) return tl::unexpected(kind.error());
    const Arity& arity = kArity[*kind];
    // Too many elements are refused before any field is read. Too few are noticed later, when a
    // required field turns out to be missing, so optional ones at the end may be left off.
    if (value.size() - 1 > arity.fields) {
      return tl::unexpected(json_fault::invalid_length(value.size() - 1, "fewer elements in array"));
    }
    return read_variant(*kind, SeqFields(value, std::string(arity.expected)));
  }
  return tl::unexpected(json_fault::invalid_type(value, "internally tagged enum VisualActionRequest"));
}

// `std::visit` needs an overload for every kind in the variant, so a kind added without its check
// does not compile.
tl::expected<void, std::string> check_visual_request(const VisualActionRequest& request) {
  return std::visit(Checker{}, request.action);
}

std::string visual_summary(const VisualActionRequest& request) { return std::visit(Summary{}, request.action); }

std::string visual_confirmation_text(const VisualActionRequest& request) {
  return std::string(action_texts::kVisualDialogIntro) + "\n\n" + visual_summary(request) + "\n\n" +
         std::string(action_texts::kVisualDialogOutro);
}

}  // namespace corvel::control
