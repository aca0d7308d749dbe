#pragma once
// Tools of connected servers: the summary kept per tool, how a "tools/list" entry becomes one,
// and how a "tools/call" result becomes the answer text.

#include <optional>
#include <string>
#include <vector>

#include "shell/invocation.hpp"

namespace corvel::mcp {

using shell::Json;

struct McpTool {
  std::string name;  // server name + "__" + tool
  std::string server;
  std::string tool;
  std::string description;
  Json parameters;

  // {"name", "server", "tool", "description", "parameters"} in this order.
  shell::Record to_json() const;
};

// The tools as a list of their records.
shell::Record to_json_list(const std::vector<McpTool>& tools);

std::optional<McpTool> parse_tool(const Json& element, const std::string& server_name);
std::vector<McpTool> parse_tools(const Json& elements, const std::string& server_name);

// The string "text" members of the elements, in order.
std::vector<std::string> collect_text_parts(const Json& elements);

// The answer text of a successful "tools/call": the text parts joined by line feeds (prefixed
// when the result reports an error), or else the compact JSON of the whole result; capped.
std::string tool_answer(const Json& result);

// Splits "server__tool" at the first "__"; nothing when there is none.
std::optional<std::pair<std::string, std::string>> split_tool_name(const std::string& full_name);

}  // namespace corvel::mcp
