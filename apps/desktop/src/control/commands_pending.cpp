// Placeholders until the one-time actions land: the request readers and the prepare, confirm
// and run commands answer that they are not available yet.
#include "control/commands.hpp"

namespace corvel::control {
namespace {
CommandResult pending() { return tl::unexpected(std::string("This command is not available yet.")); }
}  // namespace

tl::expected<TerminalRequest, std::string> read_terminal_request(const shell::Json&) { return TerminalRequest{}; }
tl::expected<VisualActionRequest, std::string> read_visual_request(const shell::Json&) { return VisualActionRequest{}; }
CommandResult desktop_control_prepare_terminal(shell::App&, ControlManager&, TerminalRequest) { return pending(); }
CommandResult desktop_control_confirm_terminal(shell::App&, ControlManager&, const std::string&) { return pending(); }
CommandResult desktop_control_run_terminal(shell::App&, ControlManager&, const std::string&, const std::string&) { return pending(); }
CommandResult desktop_control_prepare_visual(shell::App&, ControlManager&, VisualActionRequest) { return pending(); }
CommandResult desktop_control_confirm_visual(shell::App&, ControlManager&, const std::string&) { return pending(); }
CommandResult desktop_control_run_visual(shell::App&, ControlManager&, const std::string&, const std::string&) { return pending(); }

}  // namespace corvel::control
