#pragma once
// The three update commands as the dispatcher calls them.

#include "lib/commands.hpp"
#include "shell/app.hpp"
#include "updates/manager.hpp"

namespace corvel::updates {

CommandResult desktop_update_capabilities(shell::App& app);
CommandResult desktop_update_check(shell::App& app, UpdateManager& manager);
// On success the process ends; only failures come back.
CommandResult desktop_update_install(shell::App& app, UpdateManager& manager);

}  // namespace corvel::updates
