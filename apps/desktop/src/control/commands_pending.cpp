// Placeholders until desktop control lands: every command answers that it is not available yet.
#include "control/commands.hpp"

namespace corvel::control {
namespace {
CommandResult pending() { return tl::unexpected(std::string("This command is not available yet.")); }
}  // namespace

tl::expected<TerminalRequest, std::string> read_terminal_request(const shell::Json&) { return TerminalRequest{}; }
tl::expected<VisualActionRequest, std::string> read_visual_request(const shell::Json&) { return VisualActionRequest{}; }
CommandResult desktop_control_start(shell::App&, ControlManager&, std::optional<std::uint64_t>) { return pending(); }
CommandResult desktop_control_stop(shell::App&, ControlManager&) { return pending(); }
CommandResult desktop_control_status(shell::App&, ControlManager&) { return pending(); }
CommandResult desktop_control_permissions() { return pending(); }
CommandResult desktop_control_request_screen_permission(ControlManager&) { return pending(); }
CommandResult desktop_control_request_input_permission(ControlManager&) { return pending(); }
CommandResult desktop_control_screen_metadata(ControlManager&) { return pending(); }
CommandResult desktop_control_prepare_terminal(shell::App&, ControlManager&, TerminalRequest) { return pending(); }
CommandResult desktop_control_confirm_terminal(shell::App&, ControlManager&, const std::string&) { return pending(); }
CommandResult desktop_control_run_terminal(shell::App&, ControlManager&, const std::string&, const std::string&) { return pending(); }
CommandResult desktop_control_prepare_visual(shell::App&, ControlManager&, VisualActionRequest) { return pending(); }
CommandResult desktop_control_confirm_visual(shell::App&, ControlManager&, const std::string&) { return pending(); }
CommandResult desktop_control_run_visual(shell::App&, ControlManager&, const std::string&, const std::string&) { return pending(); }

}  // namespace corvel::control
