// PLACEHOLDER until the application context and the asset build step land: a small context with
// a one-page asset table, so that corvel links and its window can be tested. The real
// build_app_context and embedded_asset_table replace this file.
#include <cstdint>

#include "lib/context.hpp"

namespace corvel {

extern const char kPendingAppHtml[];
extern const std::size_t kPendingAppHtmlSize;
extern const char kPendingAppJs[];
extern const std::size_t kPendingAppJsSize;

namespace {
const std::uint8_t* bytes(const char* data) { return reinterpret_cast<const std::uint8_t*>(data); }
}  // namespace

shell::AssetTable embedded_asset_table() {
  shell::AssetTable table;
  table.entries = {{"/app.js", bytes(kPendingAppJs), kPendingAppJsSize},
                   {"/app.html", bytes(kPendingAppHtml), kPendingAppHtmlSize}};
  table.page_hashes = {{"/app.html", {}}};
  return table;
}

shell::AppContext build_app_context(shell::AssetTable assets) {
  shell::AppContext context;
  context.package = {"Corvel", "0.5.0", 0, 5, 0, "Corvel", "Corvel \u2014 AI answers worth trusting", "corvel"};
  context.product_name = "Corvel";
  context.version = "0.5.0";
  context.identifier = "app.halvoreen.desktop";
  context.windows = {{"main", "app.html", "Corvel", 1100, 760, 380, 480, std::nullopt, std::nullopt}};
  context.security_policy =
      "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; script-src 'self'; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' https://api.corvel.invalid";
  context.allowed_commands = {{"event", "listen"}, {"event", "unlisten"}, {"event", "emit"},
                              {"event", "emit_to"}, {"app", "version"},   {"app", "name"},
                              {"app", "identifier"}};
  context.plugins = {{"updater",
                      {{"endpoints", {"https://releases.corvel.invalid/releases/latest/download/latest.json"}},
                       {"pubkey", ""},
                       {"windows", {{"installMode", "passive"}}}}}};
  context.assets = std::move(assets);
  context.window_icon_rgba.assign(32 * 32 * 4, 0xff);
  return context;
}

}  // namespace corvel
