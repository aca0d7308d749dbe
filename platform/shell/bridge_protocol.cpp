/*
 * Turns a posted JSON text into a BridgeCall, and an Answer into the envelope for the page. Each
 * refusal in the parser gives the same fixed error, whichever check failed. Replies leave through
 * to_page_json, which settles their encoding.
 */
#include "shell/bridge_protocol.hpp"

#include <cstdint>
#include <vector>

#include "shell/peer_json.hpp"
#include "shell/permissions.hpp"

namespace corvel::shell {

tl::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text) {
  auto parsed = parse_peer_json(text, kBridgeDepthLimit);
  auto malformed = tl::unexpected(std::string(kMalformedCall));
  if (!parsed || !parsed->is_object()) return malformed;
  Json& message = *parsed;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return malformed;
  BridgeCall call;
  call.command = cmd->get<std::string>();
  // A missing or non-text origin does not refuse the call; `origin` just stays empty.
  if (auto origin = message.find("origin"); origin != message.end() && origin->is_string()) {
    call.origin = origin->get<std::string>();
  }
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_array()) return malformed;
    std::vector<std::uint8_t> raw;
    raw.reserve(bytes->size());
    for (const auto& byte : *bytes) {
      // Checked before the narrowing cast, which would turn 256 into 0. Negative numbers and
      // fractions fail the unsigned test.
      if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return malformed;
      raw.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
    }
    call.payload = std::move(raw);
    // "bytes" wins: when it is present, "args" is not looked at.
    return call;
  }
  auto args = message.find("args");
  call.payload = args == message.end() ? Json::object() : std::move(*args);
  return call;
}

std::string to_page_json(const Record& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Record::error_handler_t::replace);
}

std::string reply_envelope(const Answer& answer) {
  Record envelope = Record::object();
  if (answer) {
    envelope["ok"] = true;
    envelope["value"] = *answer;
  } else {
    envelope["ok"] = false;
    envelope["error"] = answer.error();
  }
  return to_page_json(envelope);
}

}  // namespace corvel::shell
