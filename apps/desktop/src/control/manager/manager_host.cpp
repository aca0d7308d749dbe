/*
 * Adapts the ControlManager to the ActionHost interface: each call goes straight to the manager,
 * and a session crosses over as a SessionRef copy of its id, project root and expiry.
 */
#include "control/manager/manager_host.hpp"

#include <optional>

namespace corvel::control {

tl::expected<SessionRef, std::string> ManagerActionHost::require_active_session() {
  auto session = manager_.require_active_session();
  if (!session) return tl::unexpected(session.error());
  return SessionRef{session->session_id, session->project_root, session->expires_at};
}

// The session pointer refers to a local copy and is null when there is no session, so the
// operation must not keep it. An expired session is still passed; the Instant lets the operation
// judge that.
void ManagerActionHost::with_actions(const Operation& operation) {
  manager_.with_state([&](ControlState& state) {
    std::optional<SessionRef> session;
    if (state.session) {
      session = SessionRef{state.session->session_id, state.session->project_root, state.session->expires_at};
    }
    operation(session ? &*session : nullptr, state.actions, manager_.clock().now());
  });
}

Instant ManagerActionHost::now() { return manager_.clock().now(); }

std::uint64_t ManagerActionHost::wall_ms() { return manager_.clock().unix_ms(); }

tl::expected<std::string, std::string> ManagerActionHost::new_identifier() { return manager_.random_id(); }

void ManagerActionHost::emit_status(shell::App& app) { emit_control_status(app, manager_.status()); }

}  // namespace corvel::control
