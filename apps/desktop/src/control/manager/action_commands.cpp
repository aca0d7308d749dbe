// The six approved-action commands: preparing, approving and running an inspection or a visual
// action. Each step that needs the shared state is one locked operation on the host; dialogs,
// workers and events run after it, without the lock. At the end, the dispatcher's entry points.
#include "control/manager/action_commands.hpp"

#include <optional>
#include <utility>

#include "control/manager/commands.hpp"
#include "control/manager/manager_host.hpp"
#include "control/manager/runner.hpp"
#include "control/rules/action_texts.hpp"
#include "control/rules/approval_text.hpp"
#include "control/rules/text_rules.hpp"
#include "control/rules/visual_request.hpp"
#include "os/utf8.hpp"
#include "runtime/runtime.hpp"

namespace corvel::control {
namespace {

// Copies the sentence into a string of its own, so the answer does not depend on the view's
// storage.
tl::unexpected<std::string> refuse(std::string_view sentence) { return tl::unexpected(std::string(sentence)); }

// Shows the approval dialog on the blocking pool: true for OK, nothing when the job ended
// abnormally. The end of the session closes it through `closer`, as a Cancel.
std::optional<bool> ask_approval(shell::App& app, std::string_view job, std::string_view title, std::string text,
                                 const std::shared_ptr<shell::DialogCloser>& closer) {
  // `app` can be captured by reference because wait() keeps this call alive until the job has
  // ended.
  auto asked =
      runtime::run_blocking(std::string(job), [&app, title = std::string(title), text = std::move(text), closer] {
        return app.dialogs().ask_ok_cancel(title, text, closer);
      }).wait();
  // An abnormal end is kept apart from false: confirm leaves the action pending after the first
  // and discards it after the second.
  if (!asked) return std::nullopt;
  return *asked;
}

// The confirm command of either kind: lookup, dialog, then approval or refusal.
template <class Pending, class Lookup, class Approve, class Discard, class DialogText>
CommandResult confirm(shell::App& app, ActionHost& host, const std::string& action_id,
                      const action_texts::ActionKindTexts& t, std::string_view job, Lookup lookup, Approve approve,
                      Discard discard, DialogText dialog_text) {
  // Recorded with the session under the lookup's lock, so that whatever ends the session closes it.
  auto closer = std::make_shared<shell::DialogCloser>();
  // Optional only so that it can be declared before the callback assigns it. with_actions has run
  // the callback by the time it returns, which is why the code below dereferences it without a
  // check.
  std::optional<tl::expected<Pending, Sentence>> found;
  host.with_actions([&](const SessionRef* session, ActionTable& actions, Instant now) {
    found = (actions.*lookup)(session, action_id, now);
    // Only a successful lookup registers the closer; after a failed one no dialog opens and there
    // is nothing to remove.
    if (*found) actions.add_open_dialog(closer);
  });
  if (!*found) return tl::unexpected(found->error());

  // The text is built from the stored action, not from anything the caller sends, so the user
  // approves what will run. No lock is held while the dialog is open, so the session and the table
  // may change before the next locked step.
  auto ok = ask_approval(app, job, t.dialog_title, dialog_text(**found), closer);
  // Done before the answer is examined, so that OK, Cancel and a failed dialog all drop the
  // closer.
  host.with_actions([&](const SessionRef*, ActionTable& actions, Instant) { actions.remove_open_dialog(closer); });
  // The action stays pending and no status is sent, because nothing changed; the page may ask
  // again.
  if (!ok) return refuse(t.dialog_failed);

  // This branch also covers a dialog closed by the end of the session. The action is discarded
  // first, so that the status sent afterwards no longer counts it.
  if (!*ok) {
    host.with_actions([&](const SessionRef*, ActionTable& actions, Instant) { (actions.*discard)(action_id); });
    host.emit_status(app);
    return refuse(t.not_approved);
  }

  std::optional<tl::expected<ActionConfirmation, Sentence>> approved;
  // Session and time are read anew under this lock rather than reused from the lookup. A session
  // that ended, or a window that ran out while the dialog was open, therefore refuses the approval
  // even though the user pressed OK.
  host.with_actions([&](const SessionRef* session, ActionTable& actions, Instant now) {
    approved = (actions.*approve)(session, action_id, now, host.wall_ms(), [&] { return host.new_identifier(); });
  });
  if (!*approved) return tl::unexpected(approved->error());
  host.emit_status(app);
  return (*approved)->to_json();
}

}  // namespace

shell::Record TerminalPrepared::to_json() const {
  // The fields appear in the dumped text in the order they are set here, and the test compares
  // that whole text.
  shell::Record record = shell::Record::object();
  record["actionId"] = action_id;
  record["projectRoot"] = project_root;
  record["workingDirectory"] = working_directory;
  record["argv"] = argv;
  record["timeoutMs"] = timeout_ms;
  record["confirmationExpiresAtMs"] = confirmation_expires_at_ms;
  record["boundary"] = action_texts::kInspectionBoundary;
  return record;
}

CommandResult prepare_terminal(shell::App& app, ActionHost& host, const TerminalRequest& request,
                               const PathResolver& resolver) {
  // Comes before the check of the request, so without a session the user is told to start one,
  // whatever the command was.
  auto session = host.require_active_session();
  if (!session) return tl::unexpected(session.error());

  auto plan = check_inspection(request, session->project_root, resolver);
  if (!plan) return tl::unexpected(plan.error());

  // Drawn before anything is stored, so a failure here leaves no trace in the table.
  auto action_id = host.new_identifier();
  if (!action_id) return tl::unexpected(action_id.error());
  // Has to be built before `pending`, which moves argv and the working directory out of the plan;
  // the other way round the answer would show them emptied. Paths are decoded lossily for the
  // answer only, since a file name here may hold bytes that are not UTF-8; the pending action
  // keeps the native paths.
  TerminalPrepared prepared{*action_id,
                            os::decode_utf8_lossy(session->project_root.native()),
                            os::decode_utf8_lossy(plan->working_directory.native()),
                            plan->argv,
                            static_cast<std::uint64_t>(plan->timeout.count()),
                            approval_deadline_ms(host.wall_ms())};
  // Initialised by position, so the values must follow the order of the struct's members. The
  // std::nullopt says that no approval has been given yet.
  PendingTerminalAction pending{session->session_id,
                                session->project_root,
                                std::move(plan->working_directory),
                                std::move(plan->program),
                                std::move(plan->argv),
                                plan->timeout,
                                std::nullopt,
                                Instant{},
                                host.now()};

  tl::expected<void, Sentence> stored;
  // `current` is the session as it is now, which may differ from the one the request was checked
  // against; the pending action carries its own session_id for that reason.
  host.with_actions([&](const SessionRef* current, ActionTable& actions, Instant now) {
    stored = actions.add_pending_terminal(current, *action_id, std::move(pending), now);
  });
  if (!stored) return tl::unexpected(stored.error());
  host.emit_status(app);
  return prepared.to_json();
}

CommandResult confirm_terminal(shell::App& app, ActionHost& host, const std::string& action_id) {
  // Pending is named explicitly because it cannot be deduced from the arguments; the member
  // pointers and the text function only have to fit it.
  return confirm<PendingTerminalAction>(app, host, action_id, action_texts::kCommandTexts, "ask_terminal_approval",
                                        &ActionTable::lookup_pending_terminal, &ActionTable::approve_terminal,
                                        &ActionTable::discard_pending_terminal,
                                        [](const PendingTerminalAction& a) { return terminal_confirmation_text(a); });
}

CommandResult run_terminal(shell::App& app, ActionHost& host, const std::string& action_id,
                           const std::string& confirmation_token, const RunnerOptions& options) {
  std::optional<tl::expected<ApprovedTerminalAction, Sentence>> claimed;
  host.with_actions([&](const SessionRef* session, ActionTable& actions, Instant now) {
    // Checking the token and taking the action out are one locked step. Split in two, concurrent
    // calls with the same token could both pass the check and run the command twice.
    claimed = actions.take_approved_terminal(session, action_id, confirmation_token, now);
  });
  if (!*claimed) return tl::unexpected(claimed->error());

  // The approved action moves into the job, while app, host and options are borrowed, which holds
  // because wait() returns only after the job.
  auto result = runtime::run_blocking("run_terminal_worker", [&app, &host, &options, approved = std::move(**claimed)] {
                  return run_approved_terminal(app, host, approved, options);
                }).wait();
  // Two layers of failure: the outer one means the job ended abnormally, the inner one carries the
  // runner's own error sentence.
  if (!result) return tl::unexpected(std::string(action_texts::kCommandTexts.worker_stopped));
  if (!*result) return tl::unexpected(result->error());
  return (*result)->to_json();
}

CommandResult prepare_visual(ActionHost& host, const VisualActionRequest& request) {
  auto session = host.require_active_session();
  if (!session) return tl::unexpected(session.error());
  // A malformed request gets its own sentence before the platform's refusal, so Scroll{0, 0} is
  // answered with the rule on scroll deltas.
  if (auto checked = check_visual_request(request); !checked) return tl::unexpected(checked.error());
  // This platform performs no visual action: nothing is stored and no event is sent.
  return refuse(action_texts::kVisualOnlyOnMac);
}

CommandResult confirm_visual(shell::App& app, ActionHost& host, const std::string& action_id) {
  return confirm<PendingVisualAction>(app, host, action_id, action_texts::kDesktopActionTexts, "ask_visual_approval",
                                      &ActionTable::lookup_pending_visual, &ActionTable::approve_visual,
                                      &ActionTable::discard_pending_visual,
                                      [](const PendingVisualAction& a) { return visual_confirmation_text(a.request); });
}

CommandResult run_visual(shell::App& app, ActionHost& host, const std::string& action_id,
                         const std::string& confirmation_token, VisualAdapter& adapter) {
  std::optional<tl::expected<ApprovedVisualAction, Sentence>> claimed;
  host.with_actions([&](const SessionRef* session, ActionTable& actions, Instant now) {
    claimed = actions.take_approved_visual(session, action_id, confirmation_token, now);
  });
  if (!*claimed) return tl::unexpected(claimed->error());
  ApprovedVisualAction approved = std::move(**claimed);
  // Sent between the claim and the work, so the page sees the running action while the adapter is
  // busy.
  host.emit_status(app);

  // The clock is passed as a function, so the worker can read the time again after the adapter
  // returns and notice a lease that ran out meanwhile.
  auto outcome = runtime::run_blocking("run_visual_worker", [&approved, &adapter, &host] {
                   return run_visual_worker(approved, adapter, [&host] { return host.now(); });
                 }).wait();

  // Runs whatever the outcome was, an abnormal end included; returning early above this line would
  // leave the action shown as active. The ids come from the claimed action, since the current
  // session may be another one by now.
  host.with_actions([&](const SessionRef* session, ActionTable& actions, Instant) {
    actions.finish_running_visual(session, approved.session_id, approved.action_id);
  });
  host.emit_status(app);

  if (!outcome) return refuse(action_texts::kDesktopActionTexts.worker_stopped);
  if (!*outcome) return tl::unexpected(outcome->error());
  VisualResult result{action_id, std::move((*outcome)->kind), std::move((*outcome)->summary),
                      std::move((*outcome)->screenshot)};
  return result.to_json();
}

// ---- the dispatcher's entry points ----
// The registered ControlManager as the action host, the real file system, the program's runner
// settings and this platform's visual adapter.

CommandResult desktop_control_prepare_terminal(shell::App& app, ControlManager& manager, TerminalRequest request) {
  // Lives only for this call. The jobs that borrow it are waited for inside the command, so they
  // are over before it is destroyed.
  ManagerActionHost host(manager);
  // One resolver serves all calls; C++ guarantees that a local static is initialised once even
  // when threads arrive together.
  static const FileSystemResolver resolver;
  return prepare_terminal(app, host, request, resolver);
}

CommandResult desktop_control_confirm_terminal(shell::App& app, ControlManager& manager, const std::string& action_id) {
  ManagerActionHost host(manager);
  return confirm_terminal(app, host, action_id);
}

CommandResult desktop_control_run_terminal(shell::App& app, ControlManager& manager, const std::string& action_id,
                                           const std::string& confirmation_token) {
  ManagerActionHost host(manager);
  return run_terminal(app, host, action_id, confirmation_token, default_runner_options());
}

CommandResult desktop_control_prepare_visual(shell::App&, ControlManager& manager, VisualActionRequest request) {
  ManagerActionHost host(manager);
  return prepare_visual(host, request);
}

CommandResult desktop_control_confirm_visual(shell::App& app, ControlManager& manager, const std::string& action_id) {
  ManagerActionHost host(manager);
  return confirm_visual(app, host, action_id);
}

CommandResult desktop_control_run_visual(shell::App& app, ControlManager& manager, const std::string& action_id,
                                         const std::string& confirmation_token) {
  ManagerActionHost host(manager);
  return run_visual(app, host, action_id, confirmation_token, platform_visual_adapter());
}

}  // namespace corvel::control
