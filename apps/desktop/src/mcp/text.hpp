#pragma once
// Text helpers of the MCP client: filling the "{}" places of a fixed text, UTF-8 checks and the
// output cap applied to every text that comes from a server.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvel::mcp {

inline constexpr std::size_t kOutputCap = 65'536;

// Replaces each "{}" of `pattern`, left to right, with the next value.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, writing U+FFFD for each maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

// At most kOutputCap bytes kept, cut on a character boundary, then "\n[output truncated]".
std::string truncate_output(std::string text);

}  // namespace corvel::mcp
