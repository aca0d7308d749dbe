#include "text.hpp"

#include <cstdint>
#include <cstdio>

namespace corvel::sealcheck {
namespace {

// One decoded code point and its length in bytes, or nothing at an invalid sequence; `length`
// then holds how many bytes form the invalid sequence (at least 1) and `incomplete` whether the
// text ended inside it.
struct Decoded {
  bool valid{false};
  char32_t code{0};
  std::size_t length{1};
  bool incomplete{false};
};

Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {true, b0, 1, false};
  std::size_t need = 0;
  char32_t code = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {false, 0, k, true};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) return {false, 0, k, false};
    code = (code << 6) | (b & 0x3Fu);
  }
  return {true, code, need + 1, false};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> utf8_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      i += d.length;
      continue;
    }
    std::string shown;
    for (std::size_t k = 0; k < d.length && i + k < bytes.size(); ++k) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%s0x%02X", k ? " " : "", static_cast<unsigned char>(bytes[i + k]));
      shown += hex;
    }
    return std::string(d.incomplete ? "incomplete byte sequence " : "invalid byte sequence ") + shown + " at index " +
           std::to_string(i);
  }
  return std::nullopt;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode_at(text, start);
    if (!d.valid || !is_white_space(d.code)) break;
    start += d.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // The last code point begins at most three continuation bytes before the end.
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    const Decoded d = decode_at(text, begin);
    if (!d.valid || begin + d.length != end || !is_white_space(d.code)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string quoted(std::string_view message) {
  std::string out = "\"";
  for (std::size_t i = 0; i < message.size();) {
    const Decoded d = decode_at(message, i);
    const char32_t c = d.valid ? d.code : 0xFFFD;
    const std::size_t length = d.valid ? d.length : 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (!d.valid) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(message.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace corvel::sealcheck
