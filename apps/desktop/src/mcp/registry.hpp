#pragma once
// Placeholder of the MCP server registry until it lands.

namespace corvel::mcp {

class Registry {};

}  // namespace corvel::mcp
