#pragma once
// Character rules shared by inspection arguments, typed text and the approval dialogs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::control {

// The characters no argument, working folder or typed text may hold: below U+0020, U+007F to
// U+009F, U+200B to U+200F, U+2028 to U+202E, U+2060 to U+206F and U+FEFF.
bool is_forbidden_character(char32_t c);

// Calls `visit(code_point)` for each character of valid UTF-8 text; false when the text is not
// valid UTF-8 (then `visit` may have seen a prefix).
template <class Visit>
bool for_each_code_point(std::string_view text, Visit&& visit);

// True when `text` is valid UTF-8 without a forbidden character.
bool is_clean_text(std::string_view text);

// A path for the approval dialog: decoded like os::decode_utf8_lossy, and every forbidden character shown
// visibly as \u{XXXX} instead of acting on the text around it.
std::string visible_path_text(std::string_view bytes);

namespace detail {
// Length of the valid UTF-8 sequence starting at `at` (1 to 4), or 0 when it is invalid; in that
// case `invalid_length` receives the length of its maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::size_t* invalid_length, char32_t* code_point);
}  // namespace detail

template <class Visit>
bool for_each_code_point(std::string_view text, Visit&& visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t bad = 0;
    char32_t c = 0;
    std::size_t length = detail::utf8_sequence(text, at, &bad, &c);
    if (length == 0) return false;
    visit(c);
    at += length;
  }
  return true;
}

}  // namespace corvel::control
