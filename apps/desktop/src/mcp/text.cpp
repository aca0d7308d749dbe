/*
 * Fills placeholder patterns and caps long text for the MCP client, working on bytes and keeping
 * no state between calls.
 */
#include "mcp/text.hpp"

#include <cstdint>

#include "mcp/texts.hpp"

namespace corvel::mcp {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto next = values.begin();
  std::size_t i = 0;
  while (i < pattern.size()) {
    // Inserted values are not scanned again, a "{}" with no value left stays as written, and
    // surplus values are ignored.
    if (next != values.end() && pattern.compare(i, 2, "{}") == 0) {
      out.append(*next++);
      i += 2;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

std::string truncate_output(std::string text) {
  if (text.size() <= kOutputCap) return text;
  // text[cut] is the first byte dropped, so stepping back while it is a continuation byte keeps a
  // character from being split.
  std::size_t cut = kOutputCap;
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append(texts::kTruncatedSuffix);
  return text;
}

}  // namespace corvel::mcp
