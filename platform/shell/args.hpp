#pragma once
// Reading command arguments by key, with the shell's own refusal texts.
//
// Every reader gives the value or the complete refusal text
//   "invalid args `<key>` for command `<command>`: <reason>"
// where the reason is "command <command> missing required key <key>", a description of the
// wrong type or value ("invalid type: null, expected a string"), or the bytes-payload reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "shell/invocation.hpp"

namespace corvel::shell {

// "Command <name> not found": the shell's answer to a name that no handler took.
std::string command_not_found(std::string_view name);

// The refusal text for one key.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// A description of a JSON value's type as the reader reports it, e.g. "integer `5`", "null",
// "string \"x\"", "map", "sequence".
std::string describe_json_value(const Json& value);

// The value of a present key, or the refusal for a missing key or a bytes payload.
tl::expected<const Json*, std::string> take_present(const Invocation& call, std::string_view command,
                                                    std::string_view key);
// A JSON string.
tl::expected<std::string, std::string> take_string(const Invocation& call, std::string_view command,
                                                   std::string_view key);
// An optional unsigned 64-bit integer: missing or null is nothing; a negative number, a number
// with a fraction or an exponent, or any other type is refused.
tl::expected<std::optional<std::uint64_t>, std::string> take_optional_u64(const Invocation& call,
                                                                          std::string_view command,
                                                                          std::string_view key);
// Any JSON value, null included; the key must be present. The copy recurses once per level: the
// bridge reader bounds how deep a call's arguments nest (kBridgeDepthLimit).
tl::expected<Json, std::string> take_any(const Invocation& call, std::string_view command, std::string_view key);

}  // namespace corvel::shell
