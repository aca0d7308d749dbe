#pragma once
// The ControlManager as the owner of the action table: the action commands (control/
// action_commands.hpp) reach the manager's state only through this adapter, one locked
// operation per call.

#include "control/manager/action_host.hpp"
#include "control/manager/manager.hpp"

namespace corvel::control {

class ManagerActionHost final : public ActionHost {
 public:
  explicit ManagerActionHost(ControlManager& manager) : manager_(manager) {}

  tl::expected<SessionRef, std::string> require_active_session() override;
  void with_actions(const Operation& operation) override;
  Instant now() override;
  std::uint64_t wall_ms() override;
  tl::expected<std::string, std::string> new_identifier() override;
  void emit_status(shell::App& app) override;

 private:
  ControlManager& manager_;
};

}  // namespace corvel::control
