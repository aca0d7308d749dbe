// The dispatcher's entry points of the six action commands. They wait for the registered
// ControlManager to offer the action host.
#include "control/commands.hpp"

namespace corvel::control {
namespace {
CommandResult pending() { return tl::unexpected(std::string("This command is not available yet.")); }
}  // namespace

CommandResult desktop_control_prepare_terminal(shell::App&, ControlManager&, TerminalRequest) { return pending(); }
CommandResult desktop_control_confirm_terminal(shell::App&, ControlManager&, const std::string&) { return pending(); }
CommandResult desktop_control_run_terminal(shell::App&, ControlManager&, const std::string&, const std::string&) {
  return pending();
}
CommandResult desktop_control_prepare_visual(shell::App&, ControlManager&, VisualActionRequest) { return pending(); }
CommandResult desktop_control_confirm_visual(shell::App&, ControlManager&, const std::string&) { return pending(); }
CommandResult desktop_control_run_visual(shell::App&, ControlManager&, const std::string&, const std::string&) {
  return pending();
}

}  // namespace corvel::control
