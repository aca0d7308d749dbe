// Any text the page posts: parsed into a call or refused, and any answer enveloped, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/asset_serving.hpp"
#include "shell/bridge_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = corvel::shell::parse_bridge_call(text);
  if (call) {
    if (const auto* args = std::get_if<corvel::shell::Json>(&call->payload)) {
      corvel::shell::Record echoed =
          corvel::shell::Record::parse(args->dump(-1, ' ', false, corvel::shell::Json::error_handler_t::replace),
                                       nullptr, false);
      (void)corvel::shell::reply_envelope(corvel::shell::Answer(std::move(echoed)));
    }
  }
  (void)corvel::shell::reply_envelope(corvel::shell::Answer(tl::unexpected(corvel::shell::Record(std::string(text)))));
  (void)corvel::shell::asset_key_of(text);
  return 0;
}
