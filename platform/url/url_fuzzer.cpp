// Parses arbitrary bytes; whatever parses must serialize to a text that parses to the same href.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = corvel::url::parse(input);
  if (!parsed) return 0;
  const std::string href = parsed->href();
  const auto again = corvel::url::parse(href);
  if (!again || again->href() != href) std::abort();
  return 0;
}
