// The dispatcher's entry points of the six action commands: the registered ControlManager as the
// action host, the real file system, the program's runner settings and this platform's visual
// adapter.
#include "control/manager/action_commands.hpp"
#include "control/manager/commands.hpp"
#include "control/manager/manager_host.hpp"
#include "control/manager/runner.hpp"

namespace corvel::control {

// Passes each prepare, confirm or run command on to the function that does its work, wrapping the
// manager in a `ManagerActionHost` that lives only for that call. No state of an action is kept
// here, so the caller links the steps: it hands the action id to confirm, then the same id with
// the confirmation token to run.
CommandResult desktop_control_prepare_terminal(shell::App& app, ControlManager& manager, TerminalRequest request) {
  ManagerActionHost host(manager);
  // Static, so the first call builds the resolver and later calls share it; the language makes
  // that first construction thread-safe.
  static const FileSystemResolver resolver;
  return prepare_terminal(app, host, request, resolver);
}

CommandResult desktop_control_confirm_terminal(shell::App& app, ControlManager& manager, const std::string& action_id) {
  ManagerActionHost host(manager);
  return confirm_terminal(app, host, action_id);
}

CommandResult desktop_control_run_terminal(shell::App& app, ControlManager& manager, const std::string& action_id,
                                           const std::string& confirmation_token) {
  ManagerActionHost host(manager);
  return run_terminal(app, host, action_id, confirmation_token, default_runner_options());
}

// The app stays unnamed because `prepare_visual` needs only the host and the request.
CommandResult desktop_control_prepare_visual(shell::App&, ControlManager& manager, VisualActionRequest request) {
  ManagerActionHost host(manager);
  return prepare_visual(host, request);
}

CommandResult desktop_control_confirm_visual(shell::App& app, ControlManager& manager, const std::string& action_id) {
  ManagerActionHost host(manager);
  return confirm_visual(app, host, action_id);
}

CommandResult desktop_control_run_visual(shell::App& app, ControlManager& manager, const std::string& action_id,
                                         const std::string& confirmation_token) {
  ManagerActionHost host(manager);
  return run_visual(app, host, action_id, confirmation_token, platform_visual_adapter());
}

}  // namespace corvel::control
