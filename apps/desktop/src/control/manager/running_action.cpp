/*
 * Raises the cancelled flag before locking, and skips the kill once the child pointer is empty.
 */
#include "control/manager/running_action.hpp"

namespace corvel::control {

void kill_process_tree(RunningTerminalAction& running) {
  running.cancelled.store(true);
  std::lock_guard lock(running.child_mutex);
  if (running.child) running.child->kill_tree();
}

}  // namespace corvel::control
