/*
 * Walks UTF-8 text one code point at a time to find its first fault, trim white space from its
 * ends or quote it for an error line. The three functions share the decoder os::next_code_point
 * but treat bad bytes differently: utf8_fault reports them, trim_unicode_space stops at them and
 * keeps them, and quoted replaces them and goes on.
 */
#include "text.hpp"

#include <cstdio>

#include "os/utf8_reader.hpp"

namespace corvel::sealcheck {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> utf8_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const os::Utf8Step d = os::next_code_point(bytes, i);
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
    return std::string(d.truncated ? "incomplete byte sequence " : "invalid byte sequence ") + shown + " at index " +
           std::to_string(i);
  }
  return std::nullopt;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const os::Utf8Step d = os::next_code_point(text, start);
    if (!d.valid || !is_white_space(d.code_point)) break;
    start += d.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // The last code point begins at most three continuation bytes before the end.
    std::size_t begin = end - 1;
    // Steps back over bytes of the form 10xxxxxx to the lead byte. For U+3000, stored as E3 80 80,
    // `begin` moves from the last 80 to E3.
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    const os::Utf8Step d = os::next_code_point(text, begin);
    // The length test catches a stray continuation byte: in "a \x80" the step back lands on the
    // blank, whose one byte does not reach `end`, so nothing is cut.
    if (!d.valid || begin + d.length != end || !is_white_space(d.code_point)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string quoted(std::string_view message) {
  std::string out = "\"";
  for (std::size_t i = 0; i < message.size();) {
    const os::Utf8Step d = os::next_code_point(message, i);
    const char32_t c = d.code_point;
    // A bad sequence advances by one byte, so later valid text is not skipped.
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
