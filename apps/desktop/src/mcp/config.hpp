#pragma once
// mcp.json: the servers the user allows the program to start. The file is read afresh on every
// use and never written; every problem with it reads as a configuration without servers, except a
// file too large to read, which is an error of its own.

#include <cstdint>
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
// The longest mcp.json that is read, in bytes (texts::kConfigTooLarge names the limit).
inline constexpr std::uintmax_t kConfigSizeLimit = 4 * 1024 * 1024;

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
// invalid. A file longer than kConfigSizeLimit is not read: the error names it
// (texts::kConfigTooLarge). The file is parsed as it is read; the JSON library's reader holds
// the token it reads (a string, or the white space before a token) whole, so the limit bounds
// the memory a reading takes.
tl::expected<Config, std::string> load_config(const std::filesystem::path& folder);

}  // namespace corvel::mcp
