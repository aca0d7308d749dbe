// The six mcp_* command bodies. Each runs as a task of its own; connect and call do their
// waiting as one job on the blocking pool.
#include "mcp/commands.hpp"

#include <utility>

#include "mcp/config.hpp"
#include "os/utf8.hpp"
#include "runtime/runtime.hpp"

namespace corvel::mcp {

namespace {

// A path is raw bytes and may not be UTF-8, which JSON text must be.
std::string path_text(const std::filesystem::path& path) { return os::decode_utf8_lossy(path.native()); }

}  // namespace

// The two lists have separate sources: configured is read from the file now, connected comes from
// the registry. A server removed from the file after its connect is therefore still listed as
// connected.
CommandResult mcp_servers(shell::App& app) {
  Registry& registry = app.managed().get<Registry>();
  auto folder = config_dir(registry.host_environment());
  if (!folder) return tl::unexpected(folder.error());
  auto config = load_config(*folder);
  if (!config) return tl::unexpected(config.error());
  std::vector<std::string> connected = registry.connected_names();

  shell::Record configured = shell::Record::array();
  for (const auto& [name, server] : config->mcp_servers) configured.push_back(name);
  // A sorted map: configPath, configured, connected.
  shell::Record list = shell::Record::object();
  list["configPath"] = path_text(config_file(*folder));
  list["configured"] = std::move(configured);
  list["connected"] = connected;
  return list;
}

CommandResult mcp_config_path(shell::App& app) {
  Registry& registry = app.managed().get<Registry>();
  auto folder = config_dir(registry.host_environment());
  if (!folder) return tl::unexpected(folder.error());
  return shell::Record(path_text(config_file(*folder)));
}

// The folder is settled before the job starts, so a failure there is answered without one. The job
// holds its own copies of folder and name but only a pointer to the registry, which must outlive
// it.
CommandResult mcp_connect(shell::App& app, const std::string& name) {
  Registry* registry = &app.managed().get<Registry>();
  auto folder = config_dir(registry->host_environment());
  if (!folder) return tl::unexpected(folder.error());
  auto job = runtime::run_blocking("connect_job",
                                   [registry, folder = *folder, name] { return registry->connect(folder, name); });
  auto joined = job.wait();
  // Two layers can fail: the outer error is the job's own, the inner one is what connect reported.
  if (!joined) return tl::unexpected(joined.error().description());
  if (!*joined) return tl::unexpected(joined->error());
  return to_json_list(**joined);
}

// Answers null whatever the name, so disconnecting an unknown server is no error.
CommandResult mcp_disconnect(shell::App& app, const std::string& name) {
  app.managed().get<Registry>().disconnect(name);
  return shell::Record(nullptr);
}

// Asks only the live servers and never reads mcp.json; with none connected the answer is an empty
// array.
CommandResult mcp_tools(shell::App& app) {
  return to_json_list(collect_all_tools(app.managed().get<Registry>().live_servers()));
}

CommandResult mcp_call(shell::App& app, const std::string& name, shell::Json args) {
  Registry* registry = &app.managed().get<Registry>();
  // The lambda is mutable so that the arguments can be moved on into call_tool instead of copied.
  auto job = runtime::run_blocking("call_job", [registry, name, args = std::move(args)]() mutable {
    return registry->call_tool(name, std::move(args));
  });
  auto joined = job.wait();
  if (!joined) return tl::unexpected(joined.error().description());
  if (!*joined) return tl::unexpected(joined->error());
  return shell::Record(std::move(**joined));
}

}  // namespace corvel::mcp
