#pragma once
// The servers running now, by name: the MCP client's shared object. One mutex guards the map; it
// is held for map operations and while a removed or replaced server is stopped, never while a
// server starts or a request runs.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "os/environment.hpp"

namespace corvel::mcp {

struct RegistryOptions {
  ServerLimits limits;
  // The application environment that servers and the configuration folder are derived from;
  // the process's own snapshot when not given.
  std::optional<os::EnvSnapshot> environment;
};

class Registry {
 public:
  Registry() : Registry(RegistryOptions{}) {}
  explicit Registry(RegistryOptions options) : options_(std::move(options)) {}
  ~Registry() { stop_all(); }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const os::EnvSnapshot& host_environment() const;

  // Starts the server that mcp.json in `folder` lists under `name`, does the handshake, reads one
  // page of its tools and registers it, stopping a server registered under that name before.
  tl::expected<std::vector<McpTool>, std::string> connect(const std::filesystem::path& folder, const std::string& name);
  void disconnect(const std::string& name);
  // The registered servers that are not stopped, in map order (stopped ones are removed first).
  std::vector<std::shared_ptr<McpServer>> live_servers();
  std::vector<std::string> connected_names();
  // Calls "server__tool" of a registered server; the answer text or an error text.
  tl::expected<std::string, std::string> call_tool(const std::string& full_name, Json arguments);

 private:
  void prune_locked();
  void stop_all();

  const RegistryOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<McpServer>> servers_;
};

// Every tool of the given servers, server after server.
std::vector<McpTool> collect_all_tools(const std::vector<std::shared_ptr<McpServer>>& servers);

}  // namespace corvel::mcp
