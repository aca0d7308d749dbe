/*
 * Keeps running MCP servers in a map by name and routes tool calls to them. connect takes an entry
 * from the configuration, starts the process, does the handshake, stores the tool list and only
 * then puts the server into the map; call_tool splits "server__tool", looks the server up and
 * sends the request. Servers are shared pointers, so a call can go on using one that another
 * thread removes. The lock covers map access and is released before a request or an explicit stop,
 * since both can take long.
 */
#include "mcp/registry.hpp"

#include <utility>

#include "mcp/config.hpp"
#include "mcp/messages.hpp"
#include "mcp/text.hpp"
#include "mcp/texts.hpp"

namespace corvel::mcp {

const os::EnvSnapshot& Registry::host_environment() const {
  if (options_.environment) return *options_.environment;
  return os::EnvSnapshot::process();
}

tl::expected<std::vector<McpTool>, std::string> Registry::connect(const std::filesystem::path& folder,
                                                                  const std::string& name) {
  auto config = load_config(folder);
  if (!config) return tl::unexpected(config.error());
  auto entry = config->mcp_servers.find(name);
  if (entry == config->mcp_servers.end()) return tl::unexpected(fill(texts::kNoServerCalled, {name}));

  auto started = McpServer::start(entry->second, host_environment(), options_.limits);
  if (!started) return tl::unexpected(started.error());
  std::shared_ptr<McpServer> server = std::move(*started);

  // The result of initialize is not examined.
  if (auto initialized = server->request("initialize", initialize_params()); !initialized) {
    server->stop();
    return tl::unexpected(initialized.error());
  }
  // An early return from here on drops the sole owner, and the server's destructor then stops the
  // process.
  if (auto sent = server->notify(initialized_notification()); !sent) return tl::unexpected(sent.error());
  auto listed = server->request("tools/list", Json::object());
  if (!listed) return tl::unexpected(listed.error());

  std::vector<McpTool> tools;
  // An answer without a "tools" array counts as an empty list, and the connect still succeeds.
  if (listed->is_object()) {
    if (auto found = listed->find("tools"); found != listed->end() && found->is_array()) {
      tools = parse_tools(*found, name);
    }
  }
  // Done before the server enters the map; otherwise call_tool could find it and turn down a tool
  // it does offer.
  server->set_tools(tools);

  std::shared_ptr<McpServer> replaced;
  {
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry alone, so on a second connect under the same name the
    // old server is swapped out and kept in replaced for stopping.
    auto [it, inserted] = servers_.try_emplace(name, server);
    if (!inserted) replaced = std::exchange(it->second, server);
  }
  // Stopped after the lock is released: stopping ends a process tree and waits for it.
  if (replaced) replaced->stop();
  return tools;
}

void Registry::disconnect(const std::string& name) {
  std::shared_ptr<McpServer> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return;
    // The pointer is moved out first, so that erasing the entry does not destroy the server under
    // the lock.
    removed = std::move(it->second);
    servers_.erase(it);
  }
  removed->stop();
}

// The caller must hold mutex_. erase returns the next iterator, so the loop advances only when it
// keeps an entry.
void Registry::prune_locked() {
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (it->second->stopped()) {
      it = servers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::shared_ptr<McpServer>> Registry::live_servers() {
  std::lock_guard lock(mutex_);
  prune_locked();
  std::vector<std::shared_ptr<McpServer>> servers;
  servers.reserve(servers_.size());
  for (const auto& [name, server] : servers_) servers.push_back(server);
  return servers;
}

std::vector<std::string> Registry::connected_names() {
  // Called just for its pruning. The lock is taken after it returns, because a std::mutex must not
  // be locked twice by one thread.
  live_servers();
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(servers_.size());
  for (const auto& [name, server] : servers_) names.push_back(name);
  return names;
}

tl::expected<std::string, std::string> Registry::call_tool(const std::string& full_name, Json arguments) {
  auto split = split_tool_name(full_name);
  if (!split) return tl::unexpected(fill(texts::kNotServerToolName, {full_name}));
  const auto& [server_name, tool_name] = *split;

  std::shared_ptr<McpServer> server;
  {
    std::lock_guard lock(mutex_);
    auto it = servers_.find(server_name);
    // This copy keeps the server alive for the whole call, even if disconnect removes it
    // meanwhile.
    if (it != servers_.end()) server = it->second;
  }
  if (!server) return tl::unexpected(fill(texts::kNotConnected, {server_name}));

  bool offered = false;
  // Checked against the list stored at connect, so an unknown tool fails without a message to the
  // server.
  for (const auto& tool : server->tools()) {
    if (tool.tool == tool_name) {
      offered = true;
      break;
    }
  }
  if (!offered) return tl::unexpected(fill(texts::kNoSuchTool, {server_name, tool_name}));

  auto result = server->request("tools/call", tool_call_params(tool_name, std::move(arguments)));
  if (!result) {
    if (server->stopped()) {
      std::lock_guard lock(mutex_);
      auto it = servers_.find(server_name);
      // The pointers are compared because connect may have put a new server under this name during
      // the call; that one has to stay.
      if (it != servers_.end() && it->second == server) servers_.erase(it);
    }
    return tl::unexpected(result.error());
  }
  return tool_answer(*result);
}

void Registry::stop_all() {
  std::unordered_map<std::string, std::shared_ptr<McpServer>> taken;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the map in one step, so the servers can be stopped without holding the
    // lock.
    taken.swap(servers_);
  }
  for (auto& [name, server] : taken) server->stop();
}

std::vector<McpTool> collect_all_tools(const std::vector<std::shared_ptr<McpServer>>& servers) {
  std::vector<McpTool> tools;
  for (const auto& server : servers) {
    // tools() returns a copy, so its elements can be moved out without touching the server's own
    // list.
    auto listed = server->tools();
    tools.insert(tools.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  }
  return tools;
}

}  // namespace corvel::mcp
