#pragma once
// The messages of the script bridge (bridge.js is the page side).
//
// A call is one JSON text posted to the "corvel" script-message handler with reply:
//   {"cmd": <name>, "args": <JSON value>, "origin": <the frame's origin>}
// or, for raw bytes, {"cmd": <name>, "bytes": [<0..255>, ...], "origin": ...}.
// The reply is one JSON text, an envelope that bridge.js unwraps:
//   {"ok": true, "value": <success value>} or {"ok": false, "error": <rejection value>}.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "shell/invocation.hpp"

namespace corvel::shell {

// Deepest nesting of arrays and objects in one posted message, the message object included. What
// the page sends nests a few levels; every step after the reader (copying the arguments, writing
// them to an MCP server) recurses once per level on a worker's stack, which holds far more.
inline constexpr int kBridgeDepthLimit = 512;

struct BridgeCall {
  std::string command;
  Payload payload;
  std::string origin;
};

// Reads one posted message; the error is kMalformedCall, also for nesting deeper than
// kBridgeDepthLimit. A lone surrogate escape reads as U+FFFD (peer_json.hpp).
tl::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text);

// The reply envelope of an answer, as JSON text (ASCII, invalid UTF-8 replaced).
std::string reply_envelope(const Answer& answer);

// Serialises a value for the page: ASCII JSON with invalid UTF-8 replaced (never throws).
std::string to_page_json(const Record& value);

}  // namespace corvel::shell
