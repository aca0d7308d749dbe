// The lossy decoder always gives valid UTF-8, keeps valid input unchanged, and is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string decoded = corvel::os::decode_utf8_lossy(input);
  if (!corvel::os::is_valid_utf8(decoded)) std::abort();
  if (corvel::os::is_valid_utf8(input) && decoded != input) std::abort();
  if (corvel::os::decode_utf8_lossy(decoded) != decoded) std::abort();
  return 0;
}
