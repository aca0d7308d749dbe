/*
 * Builds the JSON-RPC messages the client sends and reads the lines a server returns. Outgoing
 * values are built as JSON, then pass through to_line, which relies on compact for single-line
 * text. Incoming bytes go through parse_line, and is_reply_to then decides whether the value
 * answers a given request id. The functions share no state.
 */
#include "mcp/messages.hpp"

#include <utility>

#include "os/utf8.hpp"
#include "shell/peer_json.hpp"

namespace corvel::mcp {

Json make_request(std::uint64_t id, const std::string& method, Json params) {
  Json request = Json::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = std::move(params);
  return request;
}

Json initialize_params() {
  return Json{{"capabilities", Json::object()},
              {"clientInfo", Json{{"name", kClientName}, {"version", kClientVersion}}},
              {"protocolVersion", kProtocolVersion}};
}

Json initialized_notification() {
  return Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}};
}

Json tool_call_params(const std::string& tool, Json arguments) {
  Json params = Json::object();
  params["arguments"] = std::move(arguments);
  params["name"] = tool;
  return params;
}

std::string compact(const Json& value) {
  // Line feeds inside strings come out escaped, so the text stays on one line. The replace handler
  // puts U+FFFD in place of invalid UTF-8, where the default would throw.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string to_line(const Json& value) {
  std::string line = compact(value);
  line.push_back('\n');
  return line;
}

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  // U+2000..U+200A
  if (s.size() >= 3 && b0 == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b2 >= 0x80 && b2 <= 0x8A) return 3;
  }
  return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t white_space_before_end(std::string_view s) {
  // Tries ever longer tails and accepts one only if it is exactly one character: for E3 80 80,
  // lengths 1 and 2 match nothing and length 3 does.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (white_space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

tl::expected<Json, LineFault> parse_line(std::string_view bytes) {
  const auto not_json = tl::unexpected(LineFault::not_json);
  // Comes before the trimming, which then works on whole characters only.
  if (!os::is_valid_utf8(bytes)) return not_json;
  while (std::size_t n = white_space_at(bytes)) bytes.remove_prefix(n);
  while (std::size_t n = white_space_before_end(bytes)) bytes.remove_suffix(n);
  // Checked after trimming, so a byte order mark behind leading spaces is refused too.
  if (bytes.empty() || bytes.substr(0, 3) == "\xEF\xBB\xBF") return not_json;
  auto value = shell::read_peer_json(bytes, kLineDepthLimit);
  if (!value) {
    return tl::unexpected(value.error() == shell::PeerJsonFault::too_deep ? LineFault::over_limit
                                                                          : LineFault::not_json);
  }
  return std::move(*value);
}

bool is_reply_to(const Json& message, std::uint64_t id) {
  if (!message.is_object() || message.contains("method")) return false;
  auto it = message.find("id");
  // The parser stores 1 as unsigned but -1 as signed and 1.0 as floating point, so only the first
  // kind passes.
  if (it == message.end() || !it->is_number_unsigned()) return false;
  return it->get<std::uint64_t>() == id;
}

}  // namespace corvel::mcp
