#include "os/utf8.hpp"

#include <cstddef>

namespace corvel::os {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 when it is ill-formed; `consumed` is then
// the length of its maximal subpart (at least 1), the bytes that one U+FFFD stands for.
std::size_t sequence_at(std::string_view s, std::size_t pos, std::size_t& consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    consumed = 1;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    consumed = 1;  // 80..C1, F5..FF never start a sequence
    return 0;
  }
  std::size_t i = 1;
  for (; i < length; ++i) {
    if (pos + i >= s.size()) break;
    const unsigned char b = byte(pos + i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) break;
  }
  consumed = i;
  return i == length ? length : 0;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    if (sequence_at(bytes, pos, consumed) != 0) {
      out.append(bytes.substr(pos, consumed));
    } else {
      out.append(kReplacement);
    }
    pos += consumed;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    if (sequence_at(bytes, pos, consumed) == 0) return false;
    pos += consumed;
  }
  return true;
}

}  // namespace corvel::os
