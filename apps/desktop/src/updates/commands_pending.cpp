// Placeholders until the update commands land.
#include "updates/commands.hpp"

namespace corvel::updates {
namespace {
// One refusal shared by the three commands, so they fail with the same text and touch neither the
// application nor the manager.
CommandResult pending() { return tl::unexpected(std::string("This command is not available yet.")); }
}  // namespace

CommandResult desktop_update_capabilities(shell::App&) { return pending(); }
CommandResult desktop_update_check(shell::App&, UpdateManager&) { return pending(); }
CommandResult desktop_update_install(shell::App&, UpdateManager&) { return pending(); }

}  // namespace corvel::updates
