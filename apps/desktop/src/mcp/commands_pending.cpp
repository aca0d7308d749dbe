// Placeholders until the MCP client lands.
#include "mcp/commands.hpp"

namespace corvel::mcp {
namespace {
// The one answer of all six commands, whatever their arguments. They define the same functions as
// commands.cpp, so a program can link only one of the two files.
CommandResult pending() { return tl::unexpected(std::string("This command is not available yet.")); }
}  // namespace

CommandResult mcp_servers(shell::App&) { return pending(); }
CommandResult mcp_config_path(shell::App&) { return pending(); }
CommandResult mcp_connect(shell::App&, const std::string&) { return pending(); }
CommandResult mcp_disconnect(shell::App&, const std::string&) { return pending(); }
CommandResult mcp_tools(shell::App&) { return pending(); }
CommandResult mcp_call(shell::App&, const std::string&, shell::Json) { return pending(); }

}  // namespace corvel::mcp
