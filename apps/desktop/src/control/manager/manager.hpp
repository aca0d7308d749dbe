#pragma once
// ControlManager: the one shared state of desktop control.
//
// The state (ControlState) lives behind one mutex. A ControlManager is a counted reference to
// that state: copies share it (the start command hands a copy to its session's expiry watcher),
// and the instance registered at start-up lives as long as the process.
//
// Lock discipline, for every operation here and for the action operations added elsewhere:
//   - an operation takes the lock once, does its reads and writes, and releases it; it never
//     calls another locking operation while holding it (the status at the end of start and end
//     is a second acquisition);
//   - clocks and the random source are read under the lock; nothing that waits (a process kill,
//     a thread join, a dialog, an event) runs under it. Whatever must be killed, joined or
//     destroyed is moved out of the state under the lock and dealt with after the release;
//   - code outside this file reaches the state only through `with_state`, one operation per
//     call, following the same rules.
//
// Members of ControlState:
//   session           the active session, at most one; holds its keep-awake guard.
//   phase, message    what the last start or end stored; shown only while there is no session.
//   actions           the pending inspections and visual actions and the running markers
//                     (manager/actions.hpp); the action commands reach it through the
//                     manager's ActionHost (manager/manager_host.hpp).
// Ending a session clears the action table and takes its running markers, its open approval
// dialogs and the session out under the lock; after the release it ends the inspection's process
// tree, raises the visual stop flag, closes the dialogs (their confirm commands answer as
// refusals), and only then drops the session (which withdraws the keep-awake request and joins
// its thread), all before the ending command answers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "control/manager/actions.hpp"
#include "control/manager/keep_awake.hpp"
#include "keepawake/backend.hpp"
#include "os/clock.hpp"
#include "os/environment.hpp"
#include "os/error.hpp"
#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace corvel::control {

inline constexpr std::uint64_t kDefaultLeaseSeconds = 600;
inline constexpr std::uint64_t kMinLeaseSeconds = 60;
inline constexpr std::uint64_t kMaxLeaseSeconds = 900;

struct ControlSession {
  std::optional<KeepAwakeGuard> keep_awake;
  std::string session_id;              // 64 lowercase hexadecimal characters
  std::filesystem::path project_root;  // canonical
  std::string keep_awake_backend;      // the label that came with the guard
  os::Clock::Instant expires_at;       // monotonic start + lease
  std::uint64_t started_at_ms{0};      // wall clock at start, 0 before the epoch
  std::uint64_t expires_at_ms{0};      // started_at_ms + lease, saturating
};

struct ControlState {
  std::optional<ControlSession> session;
  std::string phase;
  std::string message;
  ActionTable actions;
};

// The status snapshot the page sees; `to_json` writes it with its keys in this order.
struct ControlStatus {
  std::string phase;
  bool active{false};
  std::optional<std::string> session_id;
  std::optional<std::string> project_root;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> expires_at_ms;
  std::uint64_t remaining_seconds{0};
  bool keep_awake_active{false};
  std::optional<std::string> keep_awake_backend;
  std::optional<std::string> active_action_id;
  std::uint64_t pending_action_count{0};
  std::string message;

  shell::Record to_json() const;
};

// The session as the session check gives it to commands.
struct ActiveSession {
  std::string session_id;
  std::filesystem::path project_root;
  os::Clock::Instant expires_at;
};

struct StartedSession {
  std::string session_id;
  ControlStatus status;
};

using RandomSource = std::function<tl::expected<void, os::Error>(std::span<std::byte>)>;

// What a ControlManager works with; the default constructor fills in the real ones.
struct ControlOptions {
  std::shared_ptr<const os::Clock> clock;
  RandomSource random;
  // Makes the keep-awake backend of one session, on that session's keep-awake thread.
  keepawake::BackendFactory keep_awake_backend;
  // How long a start waits for the keep-awake thread's answer.
  std::chrono::milliseconds keep_awake_wait{2000};
  // The pause between two checks of the expiry watcher, and how the watcher waits it out (the
  // default sleeps; a test clock lets the test decide when the pause is over).
  std::chrono::milliseconds watcher_interval{250};
  std::function<void(std::chrono::milliseconds)> watcher_pause;
  // HOME and USERPROFILE, read once.
  os::EnvSnapshot environment;
};

class ControlManager {
 public:
  // The system clocks, the secure random source, the keep-awake backend of this machine and the
  // environment snapshot of the process.
  ControlManager();
  // Unset members of `options` get the real ones.
  explicit ControlManager(ControlOptions options);

  ControlStatus status() const;
  tl::expected<ActiveSession, std::string> require_active_session() const;
  // Takes over `keep_awake` in every case; on refusal it is released before the error returns.
  tl::expected<StartedSession, std::string> start_session(std::filesystem::path project_root,
                                                          std::chrono::seconds lease, KeepAwakeGuard keep_awake,
                                                          std::string backend);
  ControlStatus end_session(const std::string& phase, const std::string& message);
  std::optional<ControlStatus> end_session_if_current(const std::string& session_id, const std::string& phase,
                                                      const std::string& message);

  // 32 bytes of the random source as 64 lowercase hexadecimal characters, or "Error: <why>".
  tl::expected<std::string, std::string> random_id() const;

  const os::Clock& clock() const { return *shared_->options.clock; }
  // The start command counts the expiry watchers it starts and each counts itself out when it
  // ends, so a test can wait for every watcher of this state to have ended.
  void count_watcher(int delta) { shared_->watchers.fetch_add(delta); }
  int running_watchers() const { return shared_->watchers.load(); }
  const ControlOptions& options() const { return shared_->options; }

  // Runs `operation(ControlState&)` under the lock and returns what it returns: one operation,
  // nothing that waits inside, anything to destroy moved out and returned.
  template <class Operation>
  decltype(auto) with_state(Operation&& operation) const {
    std::lock_guard lock(shared_->mutex);
    return std::forward<Operation>(operation)(shared_->state);
  }

 private:
  struct Shared {
    explicit Shared(ControlOptions opts);
    ControlOptions options;
    mutable std::mutex mutex;
    ControlState state;
    std::atomic<int> watchers{0};
  };

  // The snapshot of `state`; the caller holds the lock.
  ControlStatus status_locked(const ControlState& state) const;
  std::optional<ControlStatus> end_matching(const std::string* session_id, const std::string& phase,
                                            const std::string& message);

  std::shared_ptr<Shared> shared_;
};

// Writes a byte as two lowercase hexadecimal digits at the end of `out`.
void hex_encode(std::uint8_t byte, std::string& out);

// Sends the status event to the page; a failure of the emitter is ignored.
void emit_control_status(shell::App& app, const ControlStatus& status);

// The command answer of a status.
shell::Record control_status_answer(const ControlStatus& status);

}  // namespace corvel::control
