#pragma once
// The one-time actions that ControlState holds: prepared inspections and visual actions waiting
// for approval, and the approved action that runs now.
//
// Only the members named below are read by ControlManager itself (status and the session's end);
// the action code adds every other field it needs.
//   PendingTerminalAction::confirmation_token, PendingVisualAction::confirmation_token:
//       absent until the user approved the action (the status shows "awaiting_confirmation").
//   RunningTerminalAction::action_id, RunningVisualAction::action_id: shown as activeActionId.
//   RunningTerminalAction::end_process_tree: called when the session ends, after the manager's
//       lock is released; ends the inspection's process tree and returns once it is gone.
//   RunningVisualAction::stop: raised when the session ends.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace corvel::control {

struct PendingTerminalAction {
  std::optional<std::string> confirmation_token;
};

struct PendingVisualAction {
  std::optional<std::string> confirmation_token;
};

struct RunningTerminalAction {
  std::string action_id;
  std::function<void()> end_process_tree;
};

struct RunningVisualAction {
  std::string action_id;
  std::atomic<bool> stop{false};
};

}  // namespace corvel::control
