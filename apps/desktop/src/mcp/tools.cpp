/*
 * Turns the JSON that servers send into tool summaries and answer texts. parse_tools passes list
 * elements through parse_tool and keeps the accepted ones in order, and to_json_list writes such a
 * list out as records. The full name joined in parse_tool has the form that split_tool_name takes
 * apart. tool_answer builds its text from collect_text_parts. Elements of an unexpected shape are
 * skipped rather than reported, and no state is shared between calls.
 */
#include "mcp/tools.hpp"

#include "mcp/messages.hpp"
#include "mcp/text.hpp"
#include "mcp/texts.hpp"

namespace corvel::mcp {

shell::Record McpTool::to_json() const {
  shell::Record record = shell::Record::object();
  record["name"] = name;
  record["server"] = server;
  record["tool"] = tool;
  record["description"] = description;
  // A sorted value copied into an ordered one keeps its (ascending) key order.
  record["parameters"] = shell::Record(parameters);
  return record;
}

shell::Record to_json_list(const std::vector<McpTool>& tools) {
  shell::Record list = shell::Record::array();
  for (const auto& tool : tools) list.push_back(tool.to_json());
  return list;
}

std::optional<McpTool> parse_tool(const Json& element, const std::string& server_name) {
  if (!element.is_object()) return std::nullopt;
  auto name = element.find("name");
  // The name is the one required member: without a string here the element is dropped, whereas a
  // missing or non-string description just stays empty.
  if (name == element.end() || !name->is_string()) return std::nullopt;
  McpTool tool;
  tool.tool = name->get<std::string>();
  tool.name = server_name + "__" + tool.tool;
  tool.server = server_name;
  if (auto description = element.find("description"); description != element.end() && description->is_string()) {
    tool.description = truncate_output(description->get<std::string>());
  }
  if (auto schema = element.find("inputSchema"); schema != element.end()) {
    // The schema is copied as it came, whatever its JSON type.
    tool.parameters = *schema;
  } else {
    // A tool without a schema gets an object schema with no properties, so readers of the record
    // still find a schema.
    tool.parameters = Json{{"type", "object"}, {"properties", Json::object()}};
  }
  return tool;
}

std::vector<McpTool> parse_tools(const Json& elements, const std::string& server_name) {
  std::vector<McpTool> tools;
  if (!elements.is_array()) return tools;
  for (const auto& element : elements) {
    if (auto tool = parse_tool(element, server_name)) tools.push_back(std::move(*tool));
  }
  return tools;
}

std::vector<std::string> collect_text_parts(const Json& elements) {
  std::vector<std::string> parts;
  if (!elements.is_array()) return parts;
  for (const auto& element : elements) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text != element.end() && text->is_string()) parts.push_back(text->get<std::string>());
  }
  return parts;
}

std::string tool_answer(const Json& result) {
  std::string joined;
  if (result.is_object()) {
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
      const auto parts = collect_text_parts(*content);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined.append(parts[i]);
      }
    }
  }
  // Also catches a result that is not an object, so the find below runs on objects alone. Text
  // parts that are all empty count as no text when there is at most one; the flag then shows up
  // inside the JSON instead of as a prefix.
  if (joined.empty()) return truncate_output(compact(result));
  auto is_error = result.find("isError");
  if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()) {
    // The prefix goes on before the cap, so it counts towards the limit and survives the cut at
    // the end.
    return truncate_output(fill(texts::kToolReportedError, {joined}));
  }
  return truncate_output(std::move(joined));
}

std::optional<std::pair<std::string, std::string>> split_tool_name(const std::string& full_name) {
  // Later separators stay in the tool part: "a__b__c" gives "a" and "b__c". Either half may be
  // empty, as in "__x".
  const auto at = full_name.find("__");
  if (at == std::string::npos) return std::nullopt;
  return std::make_pair(full_name.substr(0, at), full_name.substr(at + 2));
}

}  // namespace corvel::mcp
