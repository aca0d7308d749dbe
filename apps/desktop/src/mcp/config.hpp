#pragma once
// mcp.json: the servers the user allows the program to start. The file is read afresh on every
// use and never written; every problem with it reads as a configuration without servers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "os/environment.hpp"

namespace corvel::mcp {

inline constexpr const char* kAppIdentifier = "app.halvoreen.desktop";
inline constexpr const char* kConfigFileName = "mcp.json";
// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kConfigDepthLimit = 128;

struct ServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::unordered_map<std::string, std::string> env;
};

struct Config {
  std::unordered_map<std::string, ServerConfig> mcp_servers;
};

// The per-user configuration folder ($XDG_CONFIG_HOME when absolute, else $HOME/.config when
// HOME is absolute) joined with the application identifier; created when missing. Fails with
// "unknown path" or the file system's description of why the folder could not be created.
tl::expected<std::filesystem::path, std::string> config_dir(const os::EnvSnapshot& environment);

// The folder joined with "mcp.json".
std::filesystem::path config_file(const std::filesystem::path& folder);

// The configuration in `text`, or nothing when the text is not a valid mcp.json.
std::optional<Config> parse_config(std::string_view text);

// The configuration of the mcp.json in `folder`; empty when the file is missing, unreadable or
// invalid. The file is parsed as it is read: memory follows the records kept (and the longest
// single string of the file, which the JSON library's reader holds while it reads it), not the
// file's length.
Config load_config(const std::filesystem::path& folder);

}  // namespace corvel::mcp
