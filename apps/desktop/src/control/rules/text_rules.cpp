#include "control/rules/text_rules.hpp"

#include <cstdint>
#include <cstdio>

namespace corvel::control {

bool is_forbidden_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

namespace detail {

std::size_t utf8_sequence(std::string_view text, std::size_t at, std::size_t* invalid_length, char32_t* code_point) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *invalid_length = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= text.size()) {
      *invalid_length = k;
      return 0;
    }
    std::uint8_t next = byte(at + k);
    if (next < low || next > high) {
      *invalid_length = k;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (next & 0x3F);
  }
  *code_point = value;
  return need + 1;
}

}  // namespace detail

bool is_clean_text(std::string_view text) {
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
    std::size_t bad = 0;
    char32_t c = 0;
    std::size_t length = detail::utf8_sequence(bytes, at, &bad, &c);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      at += bad;
      continue;
    }
    on_char(out, bytes.substr(at, length), c);
    at += length;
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
