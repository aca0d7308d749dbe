#pragma once
// Reading JSON texts that a peer wrote: the page's bridge calls and the lines of an MCP server.
//
// Two things set a peer's text apart from a file of our own:
//   - JavaScript writes a string cut inside a surrogate pair (an emoji cut by a length limit) as a
//     lone UTF-16 surrogate escape such as "\ud83d", which the JSON library refuses; here each
//     lone surrogate escape reads as U+FFFD, the replacement the lossy UTF-8 decoder also uses;
//   - the peer decides how deep its arrays and objects nest, and copying, comparing and writing
//     a value recurse once per level; the reader refuses nesting beyond a limit, so everything
//     after it works on a value of bounded depth.
// Everything else is the library's strict reader: exactly one value, only JSON white space after
// it, no comments; a NUL byte anywhere makes the text invalid (the library would stop reading
// there and take the text before it).

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "shell/invocation.hpp"

namespace corvel::shell {

// `text` with each \u escape of a lone surrogate (a high one not followed by a low one, a low one
// not preceded by a high one) replaced by \uFFFD; nothing when the text holds none. The text keeps
// its length, so positions in it stay the same.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

// One JSON value with arrays and objects nested at most `depth_limit` levels (a scalar is depth 0,
// `[]` depth 1), lone surrogate escapes read as U+FFFD; nothing when the text is not that.
std::optional<Json> parse_peer_json(std::string_view text, int depth_limit);

// Why a peer's text gave no value.
enum class PeerJsonFault {
  invalid,   // not one JSON value
  too_deep,  // arrays and objects nested deeper than the limit (what follows is not read)
};

// As parse_peer_json, telling nesting beyond the limit apart from a text that is not JSON.
tl::expected<Json, PeerJsonFault> read_peer_json(std::string_view text, int depth_limit);

}  // namespace corvel::shell
