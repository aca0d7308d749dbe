#pragma once
// Character rules shared by inspection arguments, typed text and the approval dialogs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "os/utf8_reader.hpp"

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

template <class Visit>
bool for_each_code_point(std::string_view text, Visit&& visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const os::Utf8Step step = os::next_code_point(text, at);
    if (!step.valid) return false;
    visit(step.code_point);
    at += step.length;
  }
  return true;
}

}  // namespace corvel::control
