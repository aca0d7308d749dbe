#pragma once
// A stand-in owner of the action table for tests: one mutex, one optional session, an offset
// clock and counted identifiers. The status event it sends carries what the actions add to the
// status (phase, activeActionId, pendingActionCount).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "control/manager/action_host.hpp"
#include "control/manager/running_action.hpp"

namespace corvel::control::testing {

inline constexpr const char* kStatusEvent = "corvel://desktop-control-status";

class TestHost final : public ActionHost {
 public:
  void start_session(std::string id, std::filesystem::path root,
                     std::chrono::seconds lease = std::chrono::seconds(600)) {
    std::lock_guard lock(mutex_);
    session_ = SessionRef{std::move(id), std::move(root), now() + lease};
  }
  // Ends the session as a stop does: markers taken out under the lock, stopped after it.
  void end_session() {
    EndedActions ended;
    {
      std::lock_guard lock(mutex_);
      ended = table_.end_session();
      session_.reset();
    }
    ended.stop();
  }
  void advance(std::chrono::milliseconds by) { offset_ms_ += by.count(); }

  tl::expected<SessionRef, std::string> require_active_session() override {
    std::lock_guard lock(mutex_);
    if (!session_) return tl::unexpected(std::string("Start desktop control and choose a project first."));
    if (now() >= session_->lease_expires_at)
      return tl::unexpected(std::string("The desktop-control session has expired."));
    return *session_;
  }
  void with_actions(const Operation& operation) override {
    std::lock_guard lock(mutex_);
    operation(session_ ? &*session_ : nullptr, table_, now());
  }
  Instant now() override { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms_.load()); }
  std::uint64_t wall_ms() override { return 1'700'000'000'000 + static_cast<std::uint64_t>(offset_ms_.load()); }
  tl::expected<std::string, std::string> new_identifier() override {
    char id[80];
    std::snprintf(id, sizeof id, "%064x", ++issued_);
    return std::string(id);
  }
  void emit_status(shell::App& app) override {
    shell::Record status = shell::Record::object();
    {
      std::lock_guard lock(mutex_);
      auto summary = table_.summary();
      status["phase"] = !session_                       ? "stopped"
                        : summary.running               ? "running"
                        : summary.awaiting_confirmation ? "awaiting_confirmation"
                                                        : "ready";
      status["activeActionId"] = summary.active_action_id ? shell::Record(*summary.active_action_id) : shell::Record();
      status["pendingActionCount"] = summary.pending_count;
    }
    app.emit(kStatusEvent, status);
  }

  // Test-only: a pending visual action, as a platform that performs them would store it.
  void add_pending_visual(const std::string& action_id, VisualActionRequest request) {
    std::lock_guard lock(mutex_);
    table_.add_pending_visual(action_id, PendingVisualAction{session_ ? session_->session_id : "", std::move(request),
                                                             now(), std::nullopt, Instant{}});
  }
  std::size_t pending_count() {
    std::lock_guard lock(mutex_);
    return table_.summary().pending_count;
  }

 private:
  std::mutex mutex_;
  std::optional<SessionRef> session_;
  ActionTable table_;
  std::atomic<long long> offset_ms_{0};
  std::atomic<unsigned> issued_{0};
};

}  // namespace corvel::control::testing
