// Placeholders until desktop control lands: every command answers that it is not available yet.
#include "control/commands.hpp"

namespace corvel::control {
namespace {
CommandResult pending() { return tl::unexpected(std::string("This command is not available yet.")); }
}  // namespace

CommandResult desktop_control_start(shell::App&, ControlManager&, std::optional<std::uint64_t>) { return pending(); }
CommandResult desktop_control_stop(shell::App&, ControlManager&) { return pending(); }
CommandResult desktop_control_status(shell::App&, ControlManager&) { return pending(); }
CommandResult desktop_control_permissions() { return pending(); }
CommandResult desktop_control_request_screen_permission(ControlManager&) { return pending(); }
CommandResult desktop_control_request_input_permission(ControlManager&) { return pending(); }
CommandResult desktop_control_screen_metadata(ControlManager&) { return pending(); }

}  // namespace corvel::control
