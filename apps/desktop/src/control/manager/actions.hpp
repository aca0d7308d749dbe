#pragma once
// Approved one-time actions: the pending inspections and visual actions waiting for approval or
// run, and the running markers. `ActionTable` is plain data and rules; its owner (the
// `ControlManager`) holds it behind its one mutex and calls each operation under that lock, with
// the current session and the monotonic time read there. Nothing here blocks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "control/rules/action_texts.hpp"
#include "control/rules/requests.hpp"
#include "shell/dialogs.hpp"
#include "shell/invocation.hpp"

namespace corvel::control {

using Sentence = std::string;

inline constexpr std::chrono::seconds APPROVAL_WINDOW{45};
inline constexpr std::uint64_t APPROVAL_WINDOW_MS = 45000;
inline constexpr std::size_t MAX_PENDING_TERMINAL_ACTIONS = 8;

// What an action needs to know of the active session.
struct SessionRef {
  std::string session_id;
  std::filesystem::path project_root;
  Instant lease_expires_at;
};

// Makes one 64-hex identifier or token, or the random source's failure sentence.
using IdentifierSource = std::function<tl::expected<std::string, std::string>()>;

struct PendingVisualAction {
  std::string session_id;
  VisualActionRequest request;
  Instant created_at{};
  std::optional<std::string> confirmation_token;
  Instant token_expires_at{};
};

struct ActionConfirmation {
  std::string action_id;
  std::string confirmation_token;
  std::uint64_t expires_at_ms{0};

  shell::Record to_json() const;
};

// A claimed inspection, handed to the runner. The token is not handed on.
struct ApprovedTerminalAction {
  std::string action_id;
  std::string session_id;
  Instant lease_expires_at{};
  std::filesystem::path project_root;
  std::filesystem::path working_directory;
  std::string program;
  std::vector<std::string> argv;
  std::chrono::milliseconds timeout{0};
};

struct RunningTerminalAction;  // runner.hpp

struct RunningVisualAction {
  explicit RunningVisualAction(std::string id) : action_id(std::move(id)) {}
  const std::string action_id;
  std::atomic<bool> stop{false};
};

struct ApprovedVisualAction {
  std::string action_id;
  std::string session_id;
  VisualActionRequest request;
  Instant lease_expires_at{};
  std::shared_ptr<RunningVisualAction> running;
};

// What the status shows of the actions.
struct ActionSummary {
  std::optional<std::string> active_action_id;  // the running inspection's, else the visual one's
  std::size_t pending_count{0};
  bool awaiting_confirmation{false};  // some pending action has no token yet
  bool running{false};
};

// What a session leaves when it ends. `stop` runs after the owner's lock is released: it ends the
// inspection's process tree, raises the visual action's stop flag and closes the session's open
// approval dialogs, which then answer as refusals.
struct EndedActions {
  std::shared_ptr<RunningTerminalAction> terminal;
  std::shared_ptr<RunningVisualAction> visual;
  std::vector<std::shared_ptr<shell::DialogCloser>> dialogs;

  void stop();
};

class ActionTable {
 public:
  ActionSummary summary() const;

  // Clears both pending tables and takes both running markers and the open dialogs out.
  EndedActions end_session();

  // An approval dialog of the current session, from its lookup until it has been answered.
  void add_open_dialog(std::shared_ptr<shell::DialogCloser> closer);
  void remove_open_dialog(const std::shared_ptr<shell::DialogCloser>& closer);

  // ---- inspections ----
  // Stores a prepared inspection: the session must still be the one it was prepared in; entries
  // 45 s old or more are purged first; at most 8 may wait.
  tl::expected<void, Sentence> add_pending_terminal(const SessionRef* session, const std::string& action_id,
                                                    PendingTerminalAction action, Instant now);
  tl::expected<PendingTerminalAction, Sentence> lookup_pending_terminal(const SessionRef* session,
                                                                        const std::string& action_id,
                                                                        Instant now) const;
  tl::expected<ActionConfirmation, Sentence> approve_terminal(const SessionRef* session, const std::string& action_id,
                                                              Instant now, std::uint64_t wall_ms,
                                                              const IdentifierSource& new_token);
  void discard_pending_terminal(const std::string& action_id);
  tl::expected<ApprovedTerminalAction, Sentence> take_approved_terminal(const SessionRef* session,
                                                                        const std::string& action_id,
                                                                        const std::string& token, Instant now);
  // The runner registers its started program; refused when the session ended or changed, or when
  // another action runs.
  tl::expected<void, Sentence> start_running_terminal(const SessionRef* session, const std::string& session_id,
                                                      std::shared_ptr<RunningTerminalAction> running);
  void finish_running_terminal(const SessionRef* session, const std::string& session_id, const std::string& action_id);

  // ---- visual actions ----
  // Stores a pending visual action. This platform's preparation never does; tests and a future
  // adapter that performs actions do.
  void add_pending_visual(const std::string& action_id, PendingVisualAction action);
  tl::expected<PendingVisualAction, Sentence> lookup_pending_visual(const SessionRef* session,
                                                                    const std::string& action_id, Instant now) const;
  tl::expected<ActionConfirmation, Sentence> approve_visual(const SessionRef* session, const std::string& action_id,
                                                            Instant now, std::uint64_t wall_ms,
                                                            const IdentifierSource& new_token);
  void discard_pending_visual(const std::string& action_id);
  // Also installs the running marker, under the same lock.
  tl::expected<ApprovedVisualAction, Sentence> take_approved_visual(const SessionRef* session,
                                                                    const std::string& action_id,
                                                                    const std::string& token, Instant now);
  void finish_running_visual(const SessionRef* session, const std::string& session_id, const std::string& action_id);

  std::size_t pending_terminal_count() const { return pending_terminal_.size(); }

 private:
  void purge_pending_terminal(Instant now);

  std::map<std::string, PendingTerminalAction> pending_terminal_;
  std::map<std::string, PendingVisualAction> pending_visual_;
  std::shared_ptr<RunningTerminalAction> running_terminal_;
  std::shared_ptr<RunningVisualAction> running_visual_;
  std::vector<std::shared_ptr<shell::DialogCloser>> open_dialogs_;
};

// Equal length and equal bytes, compared over every byte without stopping at a difference.
bool tokens_match(const std::string& given, const std::string& stored);

// Wall-clock milliseconds plus the approval window, saturating.
std::uint64_t approval_deadline_ms(std::uint64_t wall_ms);

}  // namespace corvel::control
