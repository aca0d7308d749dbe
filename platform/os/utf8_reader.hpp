#pragma once
// The one step of reading UTF-8 that every decoder of the program takes: the code point at a
// position, or the extent of the ill-formed bytes there. Well-formed means the Unicode Standard's
// table 3-7: no overlong forms, no surrogates, nothing above U+10FFFF. Each caller decides what an
// ill-formed subpart becomes (one U+FFFD, a refusal, a report of the bytes). Header only, so the
// URL parser, the control rules and sealcheck read text without linking the rest of os/.

#include <cstddef>
#include <string_view>

namespace corvel::os {

struct Utf8Step {
  // The decoded code point; U+FFFD, what a lossy decoder puts in its place, when not `valid`.
  char32_t code_point{0xFFFD};
  // The bytes read: the whole sequence, or else its maximal ill-formed subpart (at least 1).
  std::size_t length{1};
  bool valid{false};
  // Ill-formed only because the bytes end inside a sequence that was well-formed so far.
  bool truncated{false};
};

// The step at `at`, which must be before the end of `bytes`.
constexpr Utf8Step next_code_point(std::string_view bytes, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true, false};
  std::size_t length = 0;
  char32_t code = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {};  // 80..C1, F5..FF never start a sequence
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return {0xFFFD, i, false, true};
    const unsigned char b = byte(at + i);
    if (b < low || b > high) return {0xFFFD, i, false, false};
    low = 0x80;
    high = 0xBF;
    code = (code << 6) | (b & 0x3Fu);
  }
  return {code, length, true, false};
}

}  // namespace corvel::os
