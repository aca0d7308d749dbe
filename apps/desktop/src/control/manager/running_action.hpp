#pragma once
// The running marker of an inspection and `kill_process_tree`, which ends its process tree.
// Shared by counted reference between the manager's state and the runner.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace corvel::control {

// The started program as the runner and `kill_process_tree` see it.
class ChildControl {
 public:
  virtual ~ChildControl() = default;
  // Without waiting: the exit code once the child has exited (128 + the signal for a child ended
  // by a signal), nothing while it runs, or the system's description of a failed question.
  virtual tl::expected<std::optional<int>, std::string> try_wait() = 0;
  // Ends the child's process group, then the child itself; failures are ignored. Has no effect
  // once the child is reaped.
  virtual void kill_tree() = 0;
  // Reaps the exited child and releases its handles.
  virtual void reap() = 0;
};

struct RunningTerminalAction {
  RunningTerminalAction(std::string id, std::unique_ptr<ChildControl> started)
      : action_id(std::move(id)), child(std::move(started)) {}

  const std::string action_id;
  std::mutex child_mutex;
  std::unique_ptr<ChildControl> child;  // guarded by child_mutex; present until the runner reaped it
  std::atomic<bool> cancelled{false};   // set by kill_process_tree, never cleared
};

// Marks the action cancelled, then ends the child's whole process tree while holding the child's
// mutex (the runner's exit poll waits meanwhile). Never fails.
void kill_process_tree(RunningTerminalAction& running);

}  // namespace corvel::control
