#pragma once
// What approved actions need from their owner, the `ControlManager`: the session check, one
// locked operation on the action table at a time, the clocks, identifiers and the status event.

#include <cstdint>
#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "control/manager/actions.hpp"
#include "shell/app.hpp"

namespace corvel::control {

class ActionHost {
 public:
  using Operation = std::function<void(const SessionRef* session, ActionTable& actions, Instant now)>;

  virtual ~ActionHost() = default;

  // The active session, or the session check's sentence (no session, lease passed).
  virtual tl::expected<SessionRef, std::string> require_active_session() = 0;

  // Runs `operation` once under the owner's lock, with the current session (null when there is
  // none), the action table and the monotonic time read under the lock. The operation must not
  // block; it may call `now`, `wall_ms` and `new_identifier`, which never take that lock.
  virtual void with_actions(const Operation& operation) = 0;

  // The monotonic clock.
  virtual Instant now() = 0;
  // Wall-clock milliseconds since the Unix epoch (0 before it).
  virtual std::uint64_t wall_ms() = 0;
  // 32 secure random bytes as 64 lowercase hex characters, or the random source's failure
  // sentence.
  virtual tl::expected<std::string, std::string> new_identifier() = 0;

  // Takes a status snapshot and sends it as the status event. Called without the lock held.
  virtual void emit_status(shell::App& app) = 0;
};

}  // namespace corvel::control
