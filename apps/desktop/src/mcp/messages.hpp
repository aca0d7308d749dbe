#pragma once
// The JSON-RPC 2.0 messages the client writes and how it reads what a server writes. Messages
// are generic JSON values, so their keys come out sorted; one compact line each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invocation.hpp"

namespace corvel::mcp {

using shell::Json;

inline constexpr const char* kClientName = "corvel-desktop";
inline constexpr const char* kClientVersion = "0.5.0";
inline constexpr const char* kProtocolVersion = "2024-11-05";

// {"id":..,"jsonrpc":"2.0","method":..,"params":..}
Json make_request(std::uint64_t id, const std::string& method, Json params);
// The params of "initialize".
Json initialize_params();
// {"jsonrpc":"2.0","method":"notifications/initialized","params":{}}
Json initialized_notification();
// The params of "tools/call".
Json tool_call_params(const std::string& tool, Json arguments);

// The compact text of a value followed by one line feed; text outside ASCII stays UTF-8.
std::string to_line(const Json& value);
// The compact text of a value (keys sorted).
std::string compact(const Json& value);

// One line of server output as a JSON value: valid UTF-8, white space trimmed, exactly one value
// with nothing but JSON white space after it; nothing otherwise (an empty line included). A lone
// surrogate escape reads as U+FFFD (shell/peer_json.hpp).
std::optional<Json> parse_line(std::string_view bytes);

// True when `message` is an object whose "id" is a non-negative integer equal to `id`.
bool is_reply_to(const Json& message, std::uint64_t id);

}  // namespace corvel::mcp
