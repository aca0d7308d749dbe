#pragma once
// The JSON-RPC 2.0 messages the client writes and how it reads what a server writes. Messages
// are generic JSON values, so their keys come out sorted; one compact line each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "shell/bridge_protocol.hpp"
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

// Deepest nesting of arrays and objects in one line of server output: the bridge's own limit, so
// whatever the page may send a tool, a server may send back (a tool's input schema nests a level
// or two deeper than the arguments it describes).
inline constexpr int kLineDepthLimit = shell::kBridgeDepthLimit;

// Why a line of server output gave no value.
enum class LineFault {
  not_json,    // skipped, as a server's log text is
  over_limit,  // nested deeper than kLineDepthLimit (or, for the reader, longer than its line limit)
};

// One line of server output as a JSON value: valid UTF-8, white space trimmed, exactly one value
// with nothing but JSON white space after it, nested at most kLineDepthLimit levels. A lone
// surrogate escape reads as U+FFFD (shell/peer_json.hpp).
tl::expected<Json, LineFault> parse_line(std::string_view bytes);

// True when `message` is an object without "method" (a server's own request or notification is
// never a reply, whatever its id) whose "id" is a non-negative integer equal to `id`.
bool is_reply_to(const Json& message, std::uint64_t id);

}  // namespace corvel::mcp
