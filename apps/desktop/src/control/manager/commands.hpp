/*
 * Declares the entry points for starting and ending a control session, asking about permissions
 * and carrying out actions. Terminal and visual actions go through the same three steps: prepare
 * takes a request, confirm takes an action id, and run takes an action id with a confirmation
 * token. Session state passes between the calls through the ControlManager, so calls that belong
 * together need the same manager or a copy of it.
 */
#pragma once
// The desktop-control commands as the dispatcher calls them. Each answers a record or the
// user-facing sentence that the call is rejected with.

#include <cstdint>
#include <optional>
#include <string>

#include "control/manager/manager.hpp"
#include "control/rules/requests.hpp"
#include "lib/commands.hpp"
#include "shell/app.hpp"

namespace corvel::control {

CommandResult desktop_control_start(shell::App& app, ControlManager& manager,
                                    std::optional<std::uint64_t> lease_seconds);
CommandResult desktop_control_stop(shell::App& app, ControlManager& manager);
CommandResult desktop_control_status(shell::App& app, ControlManager& manager);
CommandResult desktop_control_permissions();
CommandResult desktop_control_request_screen_permission(ControlManager& manager);
CommandResult desktop_control_request_input_permission(ControlManager& manager);
CommandResult desktop_control_screen_metadata(ControlManager& manager);
CommandResult desktop_control_prepare_terminal(shell::App& app, ControlManager& manager, TerminalRequest request);
CommandResult desktop_control_confirm_terminal(shell::App& app, ControlManager& manager, const std::string& action_id);
// Both strings have the same type, so swapping them still compiles; the action id comes first and
// the token second, as in the visual counterpart.
CommandResult desktop_control_run_terminal(shell::App& app, ControlManager& manager, const std::string& action_id,
                                           const std::string& confirmation_token);
CommandResult desktop_control_prepare_visual(shell::App& app, ControlManager& manager, VisualActionRequest request);
CommandResult desktop_control_confirm_visual(shell::App& app, ControlManager& manager, const std::string& action_id);
CommandResult desktop_control_run_visual(shell::App& app, ControlManager& manager, const std::string& action_id,
                                         const std::string& confirmation_token);

}  // namespace corvel::control
