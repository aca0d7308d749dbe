#pragma once
// The prepare, confirm and run commands of approved actions, on an `ActionHost`. The
// `desktop_control_*` entry points of commands.hpp call these with the registered
// manager and the program's own resolver, runner settings and visual adapter.

#include <string>

#include "control/manager/action_host.hpp"
#include "control/manager/visual_worker.hpp"
#include "control/rules/inspection_rules.hpp"
#include "control/rules/requests.hpp"
#include "lib/commands.hpp"
#include "shell/app.hpp"

namespace corvel::control {

struct RunnerOptions;  // runner.hpp

// The answer of a successful preparation.
struct TerminalPrepared {
  std::string action_id;
  std::string project_root;
  std::string working_directory;
  std::vector<std::string> argv;
  std::uint64_t timeout_ms{0};
  std::uint64_t confirmation_expires_at_ms{0};

  shell::Record to_json() const;
};

CommandResult prepare_terminal(shell::App& app, ActionHost& host, const TerminalRequest& request,
                               const PathResolver& resolver);
CommandResult confirm_terminal(shell::App& app, ActionHost& host, const std::string& action_id);
CommandResult run_terminal(shell::App& app, ActionHost& host, const std::string& action_id,
                           const std::string& confirmation_token, const RunnerOptions& options);

CommandResult prepare_visual(ActionHost& host, const VisualActionRequest& request);
CommandResult confirm_visual(shell::App& app, ActionHost& host, const std::string& action_id);
CommandResult run_visual(shell::App& app, ActionHost& host, const std::string& action_id,
                         const std::string& confirmation_token, VisualAdapter& adapter);

}  // namespace corvel::control
