#pragma once
// The six MCP commands as the dispatcher calls them. They find the Registry through the
// application handle; failures are technical texts.

#include <string>

#include "lib/commands.hpp"
#include "mcp/registry.hpp"
#include "shell/app.hpp"

namespace corvel::mcp {

CommandResult mcp_servers(shell::App& app);
CommandResult mcp_config_path(shell::App& app);
CommandResult mcp_connect(shell::App& app, const std::string& name);
CommandResult mcp_disconnect(shell::App& app, const std::string& name);
CommandResult mcp_tools(shell::App& app);
CommandResult mcp_call(shell::App& app, const std::string& name, shell::Json args);

}  // namespace corvel::mcp
