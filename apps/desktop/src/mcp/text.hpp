#pragma once
// Text helpers of the MCP client: filling the "{}" places of a fixed text and the output cap
// applied to every text that comes from a server.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvel::mcp {

inline constexpr std::size_t kOutputCap = 65'536;

// Replaces each "{}" of `pattern`, left to right, with the next value.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// At most kOutputCap bytes kept, cut on a character boundary, then "\n[output truncated]".
std::string truncate_output(std::string text);

}  // namespace corvel::mcp
