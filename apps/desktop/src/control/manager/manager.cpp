/*
 * Keeps the single control session and reports on it. Starting records the session with its lease
 * and keep-awake guard; ending moves the session and its actions out of the state under the lock,
 * then stops and releases them once the lock is free. Both finish by taking a fresh status, which
 * is a second, separate look at the state. Expiry is judged by the monotonic clock, while the
 * wall-clock times are only reported.
 */
#include "control/manager/manager.hpp"

#include <array>
#include <thread>

#include "control/rules/texts.hpp"
#include "keepawake/linux_backend.hpp"
#include "os/random.hpp"
#include "os/utf8.hpp"

namespace corvel::control {
namespace {

// What an ended session leaves to be dealt with after the lock is released.
struct EndedSession {
  EndedActions actions;
  std::optional<ControlSession> session;
};

// The caller holds the lock, so this only moves things out and waits for nothing. `std::exchange`
// matters: a plain move would leave `state.session` engaged around an emptied session, and the
// state would still look active.
EndedSession take_session_out(ControlState& state, const std::string& phase, const std::string& message) {
  EndedSession ended;
  ended.actions = state.actions.end_session();
  ended.session = std::exchange(state.session, std::nullopt);
  state.phase = phase;
  state.message = message;
  return ended;
}

// Runs without the lock: ends the running actions, then drops the session and its guard.
void finish_ended_session(EndedSession& ended) {
  ended.actions.stop();
  if (ended.session && ended.session->keep_awake) ended.session->keep_awake->release();
  ended.session.reset();
}

// a + b, or the largest value when the sum does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Gives JSON null for an empty optional, so the key is still present in the record and its shape
// does not depend on whether a session exists.
template <class T>
shell::Record optional_value(const std::optional<T>& value) {
  return value ? shell::Record(*value) : shell::Record(nullptr);
}

}  // namespace

shell::Record ControlStatus::to_json() const {
  shell::Record record = shell::Record::object();
  record["phase"] = phase;
  record["active"] = active;
  record["sessionId"] = optional_value(session_id);
  record["projectRoot"] = optional_value(project_root);
  record["startedAtMs"] = optional_value(started_at_ms);
  record["expiresAtMs"] = optional_value(expires_at_ms);
  record["remainingSeconds"] = remaining_seconds;
  record["keepAwakeActive"] = keep_awake_active;
  record["keepAwakeBackend"] = optional_value(keep_awake_backend);
  record["activeActionId"] = optional_value(active_action_id);
  record["pendingActionCount"] = pending_action_count;
  record["message"] = message;
  return record;
}

ControlManager::Shared::Shared(ControlOptions opts) : options(std::move(opts)) {
  if (!options.clock) options.clock = os::real_clock();
  if (!options.random) options.random = os::fill_random;
  if (!options.watcher_pause)
    options.watcher_pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  // The backend's settings come from `options.environment`, so the environment has to be in place
  // before this constructor runs; setting it afterwards would not reach the backend.
  if (!options.keep_awake_backend) {
    options.keep_awake_backend = keepawake::linux_backend(keepawake::settings_from_environment(options.environment));
  }
  state.phase = texts::kPhaseIdle;
  state.message = texts::kMessageIdle;
}

namespace {
// Supplies the process environment here because Shared has no fallback for it and uses whatever
// snapshot it is given.
ControlOptions process_options() {
  ControlOptions options;
  options.environment = os::EnvSnapshot::process();
  return options;
}
}  // namespace

ControlManager::ControlManager() : ControlManager(process_options()) {}

ControlManager::ControlManager(ControlOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}

ControlStatus ControlManager::status_locked(const ControlState& state) const {
  ControlStatus status;
  // Without a session the stored phase and message are shown and the other fields keep their
  // defaults. With one, the stored pair is ignored and both are worked out from the action table.
  if (!state.session) {
    status.phase = state.phase;
    status.message = state.message;
    return status;
  }
  const ControlSession& session = *state.session;
  const ActionSummary actions = state.actions.summary();
  // A running action takes precedence over one that awaits confirmation when both are present.
  if (actions.running) {
    status.phase = texts::kPhaseRunning;
    status.message = texts::kMessageRunning;
  } else if (actions.awaiting_confirmation) {
    status.phase = texts::kPhaseAwaitingConfirmation;
    status.message = texts::kMessageAwaitingConfirmation;
  } else {
    status.phase = texts::kPhaseReady;
    status.message = texts::kMessageReady;
  }
  // Tells that a session is recorded, not that its lease still runs: after expiry this stays true,
  // with 0 seconds remaining, until something ends the session.
  status.active = true;
  status.session_id = session.session_id;
  status.project_root = os::decode_utf8_lossy(session.project_root.native());
  status.started_at_ms = session.started_at_ms;
  status.expires_at_ms = session.expires_at_ms;
  auto left = session.expires_at - clock().now();
  // The sign is tested before the cast because a negative count would wrap to a huge unsigned
  // number. The cast drops fractions, so 59.9 seconds left shows as 59.
  status.remaining_seconds =
      left.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
  status.keep_awake_active = session.keep_awake.has_value();
  status.keep_awake_backend = session.keep_awake_backend;
  status.active_action_id = actions.active_action_id;
  status.pending_action_count = actions.pending_count;
  return status;
}

ControlStatus ControlManager::status() const {
  return with_state([this](const ControlState& state) { return status_locked(state); });
}

// Returns copies, which stay valid after the lock is released but may be out of date by then, as
// another thread can end the session. An expired session is refused here but not removed.
tl::expected<ActiveSession, std::string> ControlManager::require_active_session() const {
  return with_state([this](const ControlState& state) -> tl::expected<ActiveSession, std::string> {
    if (!state.session) return tl::unexpected(std::string(texts::kNoActiveSession));
    // The instant of expiry already counts as expired.
    if (clock().now() >= state.session->expires_at) return tl::unexpected(std::string(texts::kSessionExpired));
    return ActiveSession{state.session->session_id, state.session->project_root, state.session->expires_at};
  });
}

// Takes no lock, which is what lets start_session call it from inside its locked operation.
tl::expected<std::string, std::string> ControlManager::random_id() const {
  std::array<std::byte, 32> bytes{};
  if (auto filled = shared_->options.random(bytes); !filled) {
    return tl::unexpected(texts::kErrorPrefix + filled.error().message);
  }
  std::string id;
  id.reserve(64);
  for (std::byte byte : bytes) hex_encode(static_cast<std::uint8_t>(byte), id);
  return id;
}

tl::expected<StartedSession, std::string> ControlManager::start_session(std::filesystem::path project_root,
                                                                        std::chrono::seconds lease,
                                                                        KeepAwakeGuard keep_awake,
                                                                        std::string backend) {
  // The guard is refused back out of the locked scope, so that its release (which joins the
  // keep-awake thread) runs after the lock is gone.
  std::optional<KeepAwakeGuard> offered(std::move(keep_awake));
  auto recorded = with_state([&](ControlState& state) -> tl::expected<std::string, std::string> {
    // Both refusals, this one and a failed random source, come before anything is written, so a
    // refused start leaves the running session, phase and message as they were.
    if (state.session) return tl::unexpected(std::string(texts::kSessionAlreadyActive));
    auto id = random_id();
    if (!id) return id;
    ControlSession session;
    session.started_at_ms = clock().unix_ms();
    session.expires_at = clock().now() + lease;
    // Wall-clock milliseconds for display: a start at 1,000,000 with a lease of 600 seconds gives
    // 1,600,000. Changes to the system clock do not move the real expiry, which is `expires_at`.
    session.expires_at_ms = saturating_add(session.started_at_ms, static_cast<std::uint64_t>(lease.count()) * 1000U);
    session.keep_awake = std::move(offered);
    // Moving from an optional leaves it engaged around an emptied guard. The reset makes a value
    // in `offered` mean that the guard was not taken over.
    offered.reset();
    session.session_id = *id;
    session.project_root = std::move(project_root);
    session.keep_awake_backend = std::move(backend);
    state.session = std::move(session);
    state.phase = texts::kPhaseReady;
    state.message = texts::kMessageStarted;
    return *id;
  });
  if (!recorded) {
    if (offered) offered->release();
    return tl::unexpected(recorded.error());
  }
  // `status()` takes the lock again, so if another thread ended the session in between, the status
  // shows that while the id still names the session started here.
  return StartedSession{*recorded, status()};
}

// A null `session_id` matches whatever is there, even no session, and the phase and message are
// stored all the same. With an id, the comparison and the removal happen under one lock, so a late
// caller holding an old id cannot end a newer session. Empty means nothing matched and nothing
// changed.
std::optional<ControlStatus> ControlManager::end_matching(const std::string* session_id, const std::string& phase,
                                                          const std::string& message) {
  auto ended = with_state([&](ControlState& state) -> std::optional<EndedSession> {
    if (session_id && (!state.session || state.session->session_id != *session_id)) return std::nullopt;
    return take_session_out(state, phase, message);
  });
  if (!ended) return std::nullopt;
  // Needs the lock to be free: releasing the guard joins the keep-awake thread, and other callers
  // would be held up meanwhile.
  finish_ended_session(*ended);
  return status();
}

ControlStatus ControlManager::end_session(const std::string& phase, const std::string& message) {
  // The dereference is valid because a null id skips the one check that yields an empty result.
  return *end_matching(nullptr, phase, message);
}

std::optional<ControlStatus> ControlManager::end_session_if_current(const std::string& session_id,
                                                                    const std::string& phase,
                                                                    const std::string& message) {
  return end_matching(&session_id, phase, message);
}

void hex_encode(std::uint8_t byte, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The high half goes first and small values keep their leading zero: 0xAF gives "af" and 0x05
  // gives "05". That is why 32 bytes always make 64 characters.
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0x0f]);
}

void emit_control_status(shell::App& app, const ControlStatus& status) {
  try {
    // Building the record is inside the try block too, so an exception from `to_json` is swallowed
    // just like one from the emitter.
    app.emit(texts::kStatusEvent, status.to_json());
  } catch (...) {
    // Sending the event never fails a command.
  }
}

shell::Record control_status_answer(const ControlStatus& status) { return status.to_json(); }

}  // namespace corvel::control
