/*
 * Keeps one-time actions from their preparation to their end. A pending entry is looked up for its
 * dialog, gets a token on approval, and is taken out of its table by the run that claims it, so a
 * token serves at most one run. Inspections and visual actions go through the same three templates
 * with their own table and sentences, and a running action of either kind blocks claims of both.
 * Nothing here locks or reads a clock: the session and the time come from the caller, who must
 * keep calls on one table from overlapping.
 */
#include "control/manager/actions.hpp"

#include <limits>

#include "control/manager/running_action.hpp"

namespace corvel::control {
namespace {

tl::unexpected<Sentence> refuse(std::string_view sentence) { return tl::unexpected(Sentence(sentence)); }

// The limit itself counts as too old: an entry made at 100 s still passes just before 145 s and
// fails at 145 s.
bool is_older_than_window(Instant created_at, Instant now) { return now - created_at >= APPROVAL_WINDOW; }

// The lookup of a pending action before its dialog: unknown id, then no session, then another
// session or too old.
template <class Pending>
tl::expected<Pending, Sentence> lookup(const std::map<std::string, Pending>& table, const SessionRef* session,
                                       const std::string& action_id, Instant now,
                                       const action_texts::ActionKindTexts& t) {
  auto it = table.find(action_id);
  if (it == table.end()) return refuse(t.not_available);
  if (session == nullptr) return refuse(action_texts::kSessionNotActive);
  if (it->second.session_id != session->session_id || is_older_than_window(it->second.created_at, now)) {
    return refuse(t.expired);
  }
  // Hands out a copy, so the caller can go on using it after the lock is released, even if the
  // entry is discarded meanwhile. The table is unchanged, and `approve` has to check everything
  // again.
  return it->second;
}

// The approval after the dialog: no session, then unknown id, then another session or too old
// (the time in the dialog counts). A new token replaces any earlier one.
template <class Pending>
tl::expected<ActionConfirmation, Sentence> approve(std::map<std::string, Pending>& table, const SessionRef* session,
                                                   const std::string& action_id, Instant now, std::uint64_t wall_ms,
                                                   const IdentifierSource& new_token,
                                                   const action_texts::ActionKindTexts& t) {
  if (session == nullptr) return refuse(action_texts::kSessionNotActive);
  auto it = table.find(action_id);
  if (it == table.end()) return refuse(t.not_available);
  if (it->second.session_id != session->session_id || is_older_than_window(it->second.created_at, now)) {
    return refuse(t.expired);
  }
  // The token is made before the entry is touched: if the random source fails, an earlier token
  // and its deadline stay as they were.
  auto token = new_token();
  if (!token) return tl::unexpected(token.error());
  it->second.confirmation_token = *token;
  // The token's window starts at the approval, not at the preparation. For an action prepared at 0
  // s and approved at 40 s the deadline is 85 s, and `claim` tests this deadline instead of
  // `created_at`.
  it->second.token_expires_at = now + APPROVAL_WINDOW;
  return ActionConfirmation{action_id, std::move(*token), approval_deadline_ms(wall_ms)};
}

// The claim of a run: an action running, no session, the lease over; then the pending action is
// removed whatever follows: none, no token, another session or a late or wrong token.
template <class Pending>
tl::expected<Pending, Sentence> claim(std::map<std::string, Pending>& table, bool action_running,
                                      const SessionRef* session, const std::string& action_id, const std::string& token,
                                      Instant now, const action_texts::ActionKindTexts& t) {
  // These three refusals come before the removal, so they cost nothing: the entry and its token
  // stay, and the run can be tried again, for instance once the other action has finished.
  if (action_running) return refuse(action_texts::kAnotherActionRunning);
  if (session == nullptr) return refuse(action_texts::kSessionNotActive);
  if (now >= session->lease_expires_at) return refuse(action_texts::kSessionExpired);
  // From here on the approval is spent. A second claim with the same id finds no entry, and a
  // wrong token gets one try, after which the action must be prepared again.
  auto node = table.extract(action_id);
  if (node.empty()) return refuse(t.not_available);
  Pending pending = std::move(node.mapped());
  if (!pending.confirmation_token) return refuse(t.approve_first);
  // Compared before the condition, because `||` would skip the comparison when the session or the
  // deadline already fails. The three causes share one sentence, so the answer doesn't tell which
  // one applied.
  bool valid = tokens_match(token, *pending.confirmation_token);
  if (pending.session_id != session->session_id || now >= pending.token_expires_at || !valid) {
    return refuse(t.invalid_token);
  }
  return pending;
}

template <class Pending>
bool any_without_token(const std::map<std::string, Pending>& table) {
  for (const auto& [id, pending] : table) {
    if (!pending.confirmation_token) return true;
  }
  return false;
}

}  // namespace

shell::Record ActionConfirmation::to_json() const {
  shell::Record record = shell::Record::object();
  record["actionId"] = action_id;
  record["confirmationToken"] = confirmation_token;
  record["expiresAtMs"] = expires_at_ms;
  return record;
}

// Each part may be absent, as when the session ends with nothing running. The visual action is
// only asked to stop: its run holds the same marker through `ApprovedVisualAction` and has to read
// the flag itself.
void EndedActions::stop() {
  if (terminal) kill_process_tree(*terminal);
  if (visual) visual->stop.store(true);
  for (const auto& dialog : dialogs) dialog->close();
}

// Differing bits are gathered with OR and can't be cleared by later bytes: 'a' against 'c' is 0x61
// ^ 0x63 = 0x02, so the result stays nonzero. Only a difference in length returns early.
bool tokens_match(const std::string& given, const std::string& stored) {
  if (given.size() != stored.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (given[i] ^ stored[i]));
  }
  return difference == 0;
}

// Tests against the maximum less the window, since adding first could wrap round to a small
// number. 1000 gives 46000; anything within the last 45000 values gives the maximum.
std::uint64_t approval_deadline_ms(std::uint64_t wall_ms) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return wall_ms > kMax - APPROVAL_WINDOW_MS ? kMax : wall_ms + APPROVAL_WINDOW_MS;
}

// Counts what the tables hold without looking at age, so an expired entry still counts until it is
// removed.
ActionSummary ActionTable::summary() const {
  ActionSummary summary;
  if (running_terminal_) {
    summary.active_action_id = running_terminal_->action_id;
  } else if (running_visual_) {
    summary.active_action_id = running_visual_->action_id;
  }
  summary.running = running_terminal_ || running_visual_;
  summary.pending_count = pending_terminal_.size() + pending_visual_.size();
  summary.awaiting_confirmation = any_without_token(pending_terminal_) || any_without_token(pending_visual_);
  return summary;
}

// Once the markers are out, a late finish call from the ended session finds nothing to clear, and
// with the pending entries gone their tokens can no longer be claimed.
EndedActions ActionTable::end_session() {
  EndedActions ended{std::move(running_terminal_), std::move(running_visual_), std::move(open_dialogs_)};
  running_terminal_.reset();
  running_visual_.reset();
  open_dialogs_.clear();
  pending_terminal_.clear();
  pending_visual_.clear();
  return ended;
}

void ActionTable::add_open_dialog(std::shared_ptr<shell::DialogCloser> closer) {
  open_dialogs_.push_back(std::move(closer));
}

void ActionTable::remove_open_dialog(const std::shared_ptr<shell::DialogCloser>& closer) {
  // Compares the pointers, not the closers' contents. A closer no longer in the list, as after
  // `end_session`, is simply not found.
  std::erase(open_dialogs_, closer);
}

// Runs only when an inspection is added. In between, old entries may remain in the table, and
// `lookup` and `approve` refuse them by their own age check.
void ActionTable::purge_pending_terminal(Instant now) {
  std::erase_if(pending_terminal_,
                [&](const auto& entry) { return is_older_than_window(entry.second.created_at, now); });
}

tl::expected<void, Sentence> ActionTable::add_pending_terminal(const SessionRef* session, const std::string& action_id,
                                                               PendingTerminalAction action, Instant now) {
  if (session == nullptr || session->session_id != action.session_id)
    return refuse(action_texts::kSessionEndedWhilePrepared);
  // Must come before the count: with eight entries, one of them 45 s old, the purge leaves seven
  // and the new one fits.
  purge_pending_terminal(now);
  if (pending_terminal_.size() >= MAX_PENDING_TERMINAL_ACTIONS) return refuse(action_texts::kTooManyPending);
  pending_terminal_.insert_or_assign(action_id, std::move(action));
  return {};
}

tl::expected<PendingTerminalAction, Sentence> ActionTable::lookup_pending_terminal(const SessionRef* session,
                                                                                   const std::string& action_id,
                                                                                   Instant now) const {
  return lookup(pending_terminal_, session, action_id, now, action_texts::kCommandTexts);
}

tl::expected<ActionConfirmation, Sentence> ActionTable::approve_terminal(const SessionRef* session,
                                                                         const std::string& action_id, Instant now,
                                                                         std::uint64_t wall_ms,
                                                                         const IdentifierSource& new_token) {
  return approve(pending_terminal_, session, action_id, now, wall_ms, new_token, action_texts::kCommandTexts);
}

void ActionTable::discard_pending_terminal(const std::string& action_id) { pending_terminal_.erase(action_id); }

// Claims the inspection but sets no running marker; that waits for `start_running_terminal`, when
// there is a started program to register.
tl::expected<ApprovedTerminalAction, Sentence> ActionTable::take_approved_terminal(const SessionRef* session,
                                                                                   const std::string& action_id,
                                                                                   const std::string& token,
                                                                                   Instant now) {
  auto pending = claim(pending_terminal_, running_terminal_ || running_visual_, session, action_id, token, now,
                       action_texts::kCommandTexts);
  if (!pending) return tl::unexpected(pending.error());
  // `session` can be used without a test here, because `claim` has already refused a null one.
  return ApprovedTerminalAction{action_id,
                                session->session_id,
                                session->lease_expires_at,
                                std::move(pending->project_root),
                                std::move(pending->working_directory),
                                std::move(pending->program),
                                std::move(pending->argv),
                                pending->timeout};
}

// Repeats the checks of the claim because the lock may have been released since. If two
// inspections were both claimed before either started, the first to register gets the marker and
// the second is refused.
tl::expected<void, Sentence> ActionTable::start_running_terminal(const SessionRef* session,
                                                                 const std::string& session_id,
                                                                 std::shared_ptr<RunningTerminalAction> running) {
  if (session == nullptr || session->session_id != session_id) return refuse(action_texts::kSessionEndedBeforeStart);
  if (running_terminal_ || running_visual_) return refuse(action_texts::kAnotherActionRunning);
  running_terminal_ = std::move(running);
  return {};
}

// Clears the marker only if session and action both match, so a late finish of action A can't
// clear the marker of action B, which would let a third action start beside B.
void ActionTable::finish_running_terminal(const SessionRef* session, const std::string& session_id,
                                          const std::string& action_id) {
  if (session != nullptr && session->session_id == session_id && running_terminal_ &&
      running_terminal_->action_id == action_id) {
    running_terminal_.reset();
  }
}

// An entry already stored under this id is replaced as a whole, including any token it had.
void ActionTable::add_pending_visual(const std::string& action_id, PendingVisualAction action) {
  pending_visual_.insert_or_assign(action_id, std::move(action));
}

tl::expected<PendingVisualAction, Sentence> ActionTable::lookup_pending_visual(const SessionRef* session,
                                                                               const std::string& action_id,
                                                                               Instant now) const {
  return lookup(pending_visual_, session, action_id, now, action_texts::kDesktopActionTexts);
}

tl::expected<ActionConfirmation, Sentence> ActionTable::approve_visual(const SessionRef* session,
                                                                       const std::string& action_id, Instant now,
                                                                       std::uint64_t wall_ms,
                                                                       const IdentifierSource& new_token) {
  return approve(pending_visual_, session, action_id, now, wall_ms, new_token, action_texts::kDesktopActionTexts);
}

void ActionTable::discard_pending_visual(const std::string& action_id) { pending_visual_.erase(action_id); }

tl::expected<ApprovedVisualAction, Sentence> ActionTable::take_approved_visual(const SessionRef* session,
                                                                               const std::string& action_id,
                                                                               const std::string& token, Instant now) {
  auto pending = claim(pending_visual_, running_terminal_ || running_visual_, session, action_id, token, now,
                       action_texts::kDesktopActionTexts);
  if (!pending) return tl::unexpected(pending.error());
  // Set in the same call as the claim, so no other claim can come between. Every later claim is
  // refused until `finish_running_visual` or `end_session` clears it, so a run that fails must
  // report its finish too.
  running_visual_ = std::make_shared<RunningVisualAction>(action_id);
  return ApprovedVisualAction{action_id, session->session_id, std::move(pending->request), session->lease_expires_at,
                              running_visual_};
}

// Drops only the table's reference; a run still holding the marker can go on reading its stop
// flag.
void ActionTable::finish_running_visual(const SessionRef* session, const std::string& session_id,
                                        const std::string& action_id) {
  if (session != nullptr && session->session_id == session_id && running_visual_ &&
      running_visual_->action_id == action_id) {
    running_visual_.reset();
  }
}

}  // namespace corvel::control
