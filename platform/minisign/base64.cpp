/*
 * Decodes base64 text in two stages. Its own checks run first, over symbols, total length, padding
 * and leftover bits, and the first fault found is returned as text; libsodium then converts what
 * passed.
 */
#include "minisign/base64.hpp"

#include <cstdio>

#include <sodium.h>

namespace corvel::minisign {
namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string show_symbol(unsigned char c) {
  char buf[32];
  if (c >= 0x21 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "'%c' (0x%02X)", c, c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
  }
  return buf;
}

std::string at_offset(std::string what, std::size_t offset) { return what + " at offset " + std::to_string(offset); }

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Find the fault first, so the description can say where it is; libsodium then decodes.
  std::size_t data_end = text.size();
  std::size_t padding = 0;
  // Strips at most two '='. A third stays in the data and fails the symbol loop: "A===" gives
  // misplaced padding at offset 1.
  while (padding < 2 && data_end > 0 && text[data_end - 1] == '=') {
    --data_end;
    ++padding;
  }
  for (std::size_t i = 0; i < data_end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0) {
      if (c == '=') return tl::unexpected(at_offset("misplaced padding", i));
      return tl::unexpected(at_offset("invalid symbol " + show_symbol(c), i));
    }
  }
  if (text.size() % 4 != 0) {
    return tl::unexpected("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
  }
  if (data_end % 4 == 1) return tl::unexpected(at_offset("invalid padding", data_end));
  if (padding > 0) {
    // The unused low bits of the last data symbol must be zero.
    const int last = symbol_value(static_cast<unsigned char>(text[data_end - 1]));
    // One '=' leaves 18 bits for two bytes, so 2 are unused; two leave 12 bits for one byte, so 4
    // are. "QQ==" passes (Q is 16), while "QR==" fails at offset 1 because R is 17.
    const int unused_mask = padding == 1 ? 0x03 : 0x0F;
    if ((last & unused_mask) != 0) {
      return tl::unexpected(
          at_offset("non-canonical last symbol " + show_symbol(static_cast<unsigned char>(text[data_end - 1])),
                    data_end - 1));
    }
  }

  if (text.empty()) return std::vector<std::uint8_t>{};
  // Room for three bytes per four symbols, an upper bound when there is padding: "QQ==" reserves 3
  // and the resize below cuts it to 1.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t written = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return tl::unexpected(std::string("invalid base64 text"));
  }
  out.resize(written);
  return out;
}

}  // namespace corvel::minisign
