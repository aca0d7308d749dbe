#pragma once
// The application-updater plug-in: the component's options, registered in the application's
// plug-in state. The program registers the real options at start-up; tests register a test
// authority, small limits and an exit hook that returns.

#include "shell/app.hpp"
#include "updater/updater.hpp"

namespace corvel::updates {

struct UpdaterPlugin {
  updater::Options options;
};

// Registers the plug-in with `options` (the real ones by default). Called once, at start-up.
void install_updater_plugin(shell::App& app, updater::Options options = {});

// An updater built from the "updater" plug-in settings of the application context, the
// application's version and the plug-in's options (the real ones when no plug-in is registered).
tl::expected<updater::Updater, updater::UpdaterError> build_updater(shell::App& app);

}  // namespace corvel::updates
