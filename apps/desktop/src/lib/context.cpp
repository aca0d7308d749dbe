/*
 * Assembles the application context from constants, build settings and the asset table it is
 * handed. build_app_context fills the record part by part, and small helpers supply the package
 * data, the window, the plug-in settings and the command table. The one check made on the
 * constants is the parsing of the version text, which throws when it fails. context_builder_thread
 * wraps the whole build and turns an exception into an error text.
 */
#include "lib/context.hpp"

#include <array>
#include <charconv>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "build_settings.hpp"
#include "lib/frontend_files.hpp"
#include "lib/policy.hpp"

namespace corvel {
namespace {

constexpr std::string_view kName = "Corvel";
constexpr std::string_view kVersion = "0.5.0";
constexpr std::string_view kDescription = "Corvel \xE2\x80\x94 AI answers worth trusting";  // em dash
constexpr std::string_view kIdentifier = "app.halvoreen.desktop";

constexpr std::array<std::string_view, 5> kBundleIcons{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// The shell's built-in commands that the window "main" may call from local content: the default
// permission sets of the families path, event, window, webview, app, image, resources, menu and
// tray. Nothing of the dialog, link-opener or updater plug-ins; nothing that creates, moves,
// resizes or closes a window.
struct Family {
  std::string_view name;
  // The list is a view on an array that lives as long as the static table below, so a Family must
  // not be built from a passing list and kept.
  std::initializer_list<std::string_view> commands;
};

// The array size is part of the type: a tenth family does not compile until the 9 is raised, and
// removing one without lowering it leaves an empty family at the end. The context test counts the
// commands per family, so it has to follow a change here.
const std::array<Family, 9>& allowed_families() {
  static const std::array<Family, 9> families{{
      {"app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
        "set_accelerator", "set_as_windows_menu", "set_as_help_menu", "is_checked", "set_checked", "set_icon"}},
      {"path",
       {"resolve", "resolve_directory", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
        "set_show_menu_on_right_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
      {"window",
       {"get_all_windows", "title", "theme", "scale_factor", "inner_size", "outer_size", "min_inner_size",
        "max_inner_size", "inner_position", "outer_position", "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "is_visible", "is_focused",
        "is_enabled", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
        "is_maximized", "is_minimized", "is_fullscreen", "is_always_on_top", "toggle_maximize"}},
  }};
  return families;
}

// Accepts plain decimal digits only. "0" passes, but "05" is refused for its leading zero,
// "5-beta" because parsing stops before the end, and a number too large for unsigned because
// from_chars reports an error. Empty text and a minus sign fail as well.
std::optional<unsigned> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "major.minor.patch" without pre-release or build parts (all that the constant needs).
shell::PackageInfo package_info() {
  shell::PackageInfo package;
  package.name = std::string(kName);
  package.version = std::string(kVersion);
  const auto first = kVersion.find('.');
  // A missing first dot is passed on as npos; npos + 1 would wrap to 0 and start the search again
  // from the front.
  const auto second = first == std::string_view::npos ? first : kVersion.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    throw std::invalid_argument("the package version is not a semantic version");
  }
  // For "0.5.0" the dots are at 1 and 3, which gives "0", "5" and "0".
  const auto major = parse_number(kVersion.substr(0, first));
  const auto minor = parse_number(kVersion.substr(first + 1, second - first - 1));
  // The patch part is everything after the second dot, so a fourth number or a suffix makes
  // parse_number refuse it.
  const auto patch = parse_number(kVersion.substr(second + 1));
  if (!major || !minor || !patch) throw std::invalid_argument("the package version is not a semantic version");
  package.major = *major;
  package.minor = *minor;
  package.patch = *patch;
  package.authors = std::string(kName);
  package.description = std::string(kDescription);
  package.package_name = "corvel";
  return package;
}

shell::WindowSettings main_window() {
  shell::WindowSettings window;
  // The allow-list entries name this label; with another label here they would no longer match the
  // window.
  window.label = "main";
  window.url = "app.html";
  window.recovery_url = "desktop-support.html";
  window.title = std::string(kName);
  window.width = 1100;
  window.height = 760;
  window.min_width = 380;
  window.min_height = 480;
  return window;
}

// nlohmann reads a list of pairs that each start with a string as an object, and other lists as an
// array. The braces around the single feed address therefore make "endpoints" an array of one.
nlohmann::json plugin_settings() {
  return {{"updater",
           {{"endpoints", {std::string(build_settings::kReleaseFeedUrl)}},
            {"pubkey", std::string(build_settings::kUpdaterPubkey)},
            {"windows", {{"installMode", "passive"}}}}}};
}

}  // namespace

shell::AppContext build_app_context(shell::AssetTable assets) {
  shell::AppContext context;
  context.package = package_info();
  context.product_name = std::string(kName);
  context.version = std::string(kVersion);
  context.identifier = std::string(kIdentifier);
  context.windows = {main_window()};
  // The hosted API's base URL is an origin (the build step checks it), so it is the origin too.
  context.security_policy = security_policy(build_settings::kApiUrl);
  context.frontend_files.assign(kFrontendFiles.begin(), kFrontendFiles.end());
  context.bundle_icons.assign(kBundleIcons.begin(), kBundleIcons.end());
  context.plugins = plugin_settings();
  // Flattens the table into one entry per command, each bound to the window "main" and to local
  // content.
  for (const auto& family : allowed_families()) {
    for (auto command : family.commands) {
      context.allowed_commands.push_back({std::string(family.name), std::string(command), "main", true});
    }
  }
  // The table arrived by value, so moving it hands its entries on without copying them.
  context.assets = std::move(assets);
  // The pixel data carries no size of its own: 32 * 32 pixels of 4 bytes must agree with the 4096
  // bytes drawn.
  context.window_icon_rgba = draw_window_icon();
  context.window_icon_width = 32;
  context.window_icon_height = 32;
  context.bridge_scripts = {"core", "dialog", "opener", "updater"};
  return context;
}

tl::expected<shell::AppContext, std::string> context_builder_thread(shell::AssetTable assets) {
  // An exception that leaves a thread's function ends the whole program, so both handlers are
  // needed: the first keeps the message, the second catches what is not a std::exception.
  try {
    return build_app_context(std::move(assets));
  } catch (const std::exception& error) {
    return tl::unexpected(std::string("building the application context failed: ") + error.what());
  } catch (...) {
    return tl::unexpected(std::string("building the application context failed"));
  }
}

}  // namespace corvel
