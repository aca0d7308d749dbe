// Any bytes as mcp.json: the reader never crashes, and what it accepts holds only strings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = corvel::mcp::parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (config) {
    for (const auto& [name, server] : config->mcp_servers) {
      volatile std::size_t total = name.size() + server.command.size() + server.args.size() + server.env.size();
      (void)total;
    }
  }
  return 0;
}
