#pragma once
// What the shell needs to know to build the application: the application context.
//
// The program fills it from compiled-in constants (apps/desktop/src/lib/context.*); the shell
// reads the window settings, the security policy, the allow-list, the icon and the assets.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvel::shell {

// One embedded file: its key ("/app.js") and its raw Brotli stream (constant data).
struct Asset {
  std::string_view key;
  const std::uint8_t* brotli{nullptr};
  std::size_t size{0};
};

// The embedded web content: entries, the policy's script hashes ("'sha256-…'", in front-end
// order) and, for each HTML page, the hashes of its inline scripts.
struct AssetTable {
  std::vector<Asset> entries;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;

  // The asset for a key, or nothing.
  const Asset* find(std::string_view key) const {
    for (const auto& entry : entries) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }
};

struct WindowSettings {
  std::string label;
  std::string url;
  std::string title;
  double width{0};
  double height{0};
  double min_width{0};
  double min_height{0};
  std::optional<double> max_width;
  std::optional<double> max_height;
  // Shown instead of `url` when the page's renderer keeps ending (empty: `url` again).
  std::string recovery_url;
};

// One allowed built-in command of the shell: "<family>:<command>", for a window label pattern,
// for local content only.
struct AllowedCommand {
  std::string family;
  std::string command;
  std::string window_pattern{"main"};
  bool local_only{true};
};

struct PackageInfo {
  std::string name;
  std::string version;  // "0.5.0"
  unsigned major{0}, minor{0}, patch{0};
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  PackageInfo package;
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string security_policy;              // the configured policy, directives separated by "; "
  std::vector<std::string> frontend_files;  // the build inputs of the assets, in order
  std::vector<std::string> bundle_icons;
  nlohmann::json plugins = nlohmann::json::object();  // plug-in settings by name ("updater")
  std::vector<AllowedCommand> allowed_commands;
  AssetTable assets;
  std::vector<std::uint8_t> window_icon_rgba;  // 32 x 32, 4 bytes a pixel, rows from the top
  unsigned window_icon_width{32}, window_icon_height{32};
  // The shell's global bridge scripts, by role: "core" and one per plug-in ("dialog", "opener",
  // "updater"). A non-empty list means the global bridge is enabled: every page finds the bridge
  // object on its global object before any page script runs.
  std::vector<std::string> bridge_scripts;
};

}  // namespace corvel::shell
