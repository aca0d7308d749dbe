#pragma once
// Base64 with the standard alphabet (RFC 4648, section 4): padding required and canonical (the
// unused bits of the last symbol must be zero), nothing else inside the text, not even line
// breaks or blanks. The fault description names the symbol and its offset, the padding or the
// length.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvel::minisign {

tl::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace corvel::minisign
