/*
 * Classifies characters by code point and applies that one rule in two ways: `is_clean_text`
 * refuses text that breaks it, while `visible_path_text` keeps going and rewrites what it finds.
 */
#include "control/rules/text_rules.hpp"

#include <cstdio>

namespace corvel::control {

bool is_forbidden_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

bool is_clean_text(std::string_view text) {
  // The visitor cannot stop the walk, so a flag records the finding; empty text passes.
  bool clean = true;
  bool valid = for_each_code_point(text, [&](char32_t c) {
    if (is_forbidden_character(c)) clean = false;
  });
  return valid && clean;
}

namespace {

template <class OnChar>
std::string decode_lossy(std::string_view bytes, OnChar&& on_char) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const os::Utf8Step step = os::next_code_point(bytes, at);
    if (step.valid) {
      on_char(out, bytes.substr(at, step.length), step.code_point);
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Invalid bytes advance by the step's length too, each such step leaving one U+FFFD.
    at += step.length;
  }
  return out;
}

}  // namespace

std::string visible_path_text(std::string_view bytes) {
  return decode_lossy(bytes, [](std::string& out, std::string_view encoded, char32_t c) {
    if (!is_forbidden_character(c)) {
      out += encoded;
      return;
    }
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(c));
    out += escaped;
  });
}

}  // namespace corvel::control
