/*
 * Stores the updater's options in the application's plug-in state and builds an updater from them
 * on request, combined with the configured settings and the application's version.
 */
#include "updates/plugin.hpp"

#include <memory>

namespace corvel::updates {

void install_updater_plugin(shell::App& app, updater::Options options) {
  app.plugins().put(std::make_shared<UpdaterPlugin>(UpdaterPlugin{std::move(options)}));
}

tl::expected<updater::Updater, updater::UpdaterError> build_updater(shell::App& app) {
  const auto& info = app.info();
  // Without an "updater" entry the settings become null, and the outcome is left to the build.
  const auto settings =
      info.plugins.is_object() && info.plugins.contains("updater") ? info.plugins["updater"] : shell::Json(nullptr);
  const UpdaterPlugin* plugin = app.plugins().find<UpdaterPlugin>();
  return updater::Updater::build(settings, info.version, plugin ? plugin->options : updater::Options{});
}

}  // namespace corvel::updates
