// Feeds arbitrary bytes through the tool's decoding and the minisign parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sealcheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = corvel::sealcheck::decode_encoded_text(text, "fuzz");
  (void)corvel::minisign::Signature::from_text(decoded ? std::string_view(*decoded) : text);
  (void)corvel::minisign::PublicKey::from_text(decoded ? std::string_view(*decoded) : text);
  return 0;
}
