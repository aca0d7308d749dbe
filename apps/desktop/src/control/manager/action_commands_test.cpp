// The prepare, confirm and run commands on a stand-in host: answers, refusals, which calls send
// the status event, and the whole visual path behind a test adapter.
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control/manager/action_commands.hpp"
#include "control/manager/testing/test_host.hpp"
#include "control/rules/action_texts.hpp"
#include "runtime/testing/tasks.hpp"
#include "shell/testing/fake_app.hpp"

namespace corvel::control {
namespace {

using namespace std::chrono_literals;
using corvel::control::testing::TestHost;
namespace t = action_texts;

// Dialogs that run a scripted step when asked, then answer.
class ScriptedDialogs final : public shell::Dialogs {
 public:
  // Must be set before a dialog is asked for, as calling an empty std::function throws. A step
  // that throws stands for a dialog that cannot be shown.
  std::function<bool(const std::string&, const std::string&)> answer;
  bool ask_ok_cancel(const std::string& title, const std::string& text,
                     const std::shared_ptr<shell::DialogCloser>&) override {
    return answer(title, text);
  }
  std::optional<shell::PickedFolder> pick_folder(const std::string&) override { return std::nullopt; }
};

// Replaces only the dialogs; the events the tests count are still recorded by FakeApp.
class ScriptedApp final : public shell::testing::FakeApp {
 public:
  ScriptedDialogs scripted;
  shell::Dialogs& dialogs() override { return scripted; }
};

// A resolver for a project /p with a folder src; nothing else exists.
class ProjectResolver final : public PathResolver {
 public:
  std::optional<std::filesystem::path> canonicalize(const std::filesystem::path& path) const override {
    if (path == "/p" || path == "/p/src") return path;
    return std::nullopt;
  }
  // True for every path, so existence is decided by canonicalize alone.
  bool is_directory(const std::filesystem::path&) const override { return true; }
};

// The fixture starts each test with an active session on /p and a user who presses OK. `asked`
// collects the title and text of each dialog, so an empty list proves that none was shown.
class ActionCommands : public runtime::testing::WaitsForTasks {
 protected:
  ScriptedApp app;
  TestHost host;
  ProjectResolver resolver;
  std::vector<std::pair<std::string, std::string>> asked;

  void SetUp() override {
    host.start_session("s1", "/p");
    answer_with(true);
  }
  // `meanwhile` runs while the dialog counts as open, after the lookup and before the approval,
  // which is where a test ends the session or moves the clock. It may call the host because
  // confirm holds no lock at that point. A later call replaces the earlier answer.
  void answer_with(bool ok, std::function<void()> meanwhile = {}) {
    app.scripted.answer = [this, ok, meanwhile](const std::string& title, const std::string& text) {
      asked.emplace_back(title, text);
      if (meanwhile) meanwhile();
      return ok;
    };
  }
  // Prepares a valid search by default and gives its action id. On a refusal it records a test
  // failure and gives an empty id, so the caller carries on.
  std::string prepare(TerminalRequest request = {{"rg", "-n", "needle"}, "src", 1000}) {
    auto prepared = prepare_terminal(app, host, request, resolver);
    EXPECT_TRUE(prepared) << prepared.error();
    return prepared ? (*prepared)["actionId"].get<std::string>() : "";
  }
  std::size_t events() const { return app.events().size(); }
  // An unexpected success becomes a text holding the answer, so a failed comparison shows what
  // came back instead of reading an error that is not there.
  static std::string error_of(const CommandResult& result) {
    return result ? "(answered " + result->dump() + ")" : result.error();
  }
};

// RG.EXE comes back as rg, the fixed options are put before the user's own, and "--" separates the
// pattern from the options. The omitted timeout becomes 15000 ms. The whole dump is compared, so
// the order of the fields is checked too.
TEST_F(ActionCommands, PrepareAnswersWhatWillBeApprovedAndSendsTheStatus) {
  auto prepared = prepare_terminal(app, host, {{"RG.EXE", "-n", "needle"}, "src", std::nullopt}, resolver);
  ASSERT_TRUE(prepared) << prepared.error();
  std::string id = (*prepared)["actionId"];
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(prepared->dump(),
            R"({"actionId":")" + id +
                R"(","projectRoot":"/p","workingDirectory":"/p/src","argv":["rg","--no-config","--no-ignore-global",)"
                R"("--no-ignore-exclude","--no-ignore-messages","--no-follow",)"
                R"("--color=never","-n","--","needle","."],"timeoutMs":15000,"confirmationExpiresAtMs":1700000045000,)"
                R"("boundary":"bounded read-only inspection allowlist plus one-time native approval; not an )"
                R"(operating-system filesystem sandbox"})");
  ASSERT_EQ(events(), 1u);
  EXPECT_EQ(app.events()[0].name, testing::kStatusEvent);
  EXPECT_EQ(app.events()[0].payload["phase"], "awaiting_confirmation");
  EXPECT_EQ(app.events()[0].payload["pendingActionCount"], 1);
}

// Covers a command outside the allowlist with a session, and an allowed one without. The order
// matters: ending the session first would hide the allowlist sentence.
TEST_F(ActionCommands, APreparationThatFailsStoresAndSendsNothing) {
  EXPECT_EQ(error_of(prepare_terminal(app, host, {{"git", "status"}, {}, {}}, resolver)), t::kNotInAllowlist);
  host.end_session();
  EXPECT_EQ(error_of(prepare_terminal(app, host, {{"pwd"}, {}, {}}, resolver)),
            "Start desktop control and choose a project first.");
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(host.pending_count(), 0u);
}

// The prepared event is cleared first, so the one event left must come from the approval. The
// phase goes back to ready, as an approved action no longer awaits confirmation.
TEST_F(ActionCommands, ConfirmShowsTheExactCommandAndAnswersAToken) {
  std::string id = prepare();
  app.clear_events();
  auto confirmed = confirm_terminal(app, host, id);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ((*confirmed)["actionId"], id);
  EXPECT_EQ((*confirmed)["confirmationToken"].get<std::string>().size(), 64u);
  EXPECT_EQ((*confirmed)["expiresAtMs"], 1700000045000u);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "Allow this command once?");
  EXPECT_NE(
      asked[0].second.find(
          "Folder: /p/src\n\nCommand:\nrg --no-config --no-ignore-global --no-ignore-exclude --no-ignore-messages --no-follow --color=never -n -- needle .\n"),
      std::string::npos)
      << asked[0].second;
  ASSERT_EQ(events(), 1u);
  EXPECT_EQ(app.events()[0].payload["phase"], "ready");
}

TEST_F(ActionCommands, ConfirmingAnUnknownActionShowsNoDialog) {
  EXPECT_EQ(error_of(confirm_terminal(app, host, "nope")), t::kCommandTexts.not_available);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(events(), 0u);
}

// One event and an empty table: the refusal by the user is a change of state, unlike a dialog that
// fails.
TEST_F(ActionCommands, CancelDiscardsTheActionAndSendsTheStatus) {
  std::string id = prepare();
  app.clear_events();
  answer_with(false);
  EXPECT_EQ(error_of(confirm_terminal(app, host, id)), t::kCommandTexts.not_approved);
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(host.pending_count(), 0u);
}

// The exception ends the dialog job abnormally, which must not be taken for a Cancel. The second
// confirm shows that the same id can still be approved.
TEST_F(ActionCommands, ADialogThatCannotBeShownLeavesThePendingActionAndSendsNothing) {
  std::string id = prepare();
  app.clear_events();
  app.scripted.answer = [](const std::string&, const std::string&) -> bool { throw std::runtime_error("no display"); };
  EXPECT_EQ(error_of(confirm_terminal(app, host, id)), t::kCommandTexts.dialog_failed);
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(host.pending_count(), 1u);
  answer_with(true);
  EXPECT_TRUE(confirm_terminal(app, host, id)) << "the page may ask again";
}

// The clock moves 50 s inside the dialog, so the lookup still succeeds and the approval, which
// reads the time afresh, finds the window over.
TEST_F(ActionCommands, TimeSpentInTheDialogCountsAgainstTheWindow) {
  std::string id = prepare();
  answer_with(true, [this] { host.advance(50s); });
  EXPECT_EQ(error_of(confirm_terminal(app, host, id)), t::kCommandTexts.expired);
  EXPECT_EQ(host.pending_count(), 1u) << "a late approval stays until claimed, purged or the session ends";
}

// The user's OK arrives after the session is gone. The refusal comes from the approval step, whose
// sentence differs from the one an unknown action gets at the lookup.
TEST_F(ActionCommands, StoppingWhileTheDialogIsOpenRefusesTheApproval) {
  std::string id = prepare();
  answer_with(true, [this] { host.end_session(); });
  EXPECT_EQ(error_of(confirm_terminal(app, host, id)), t::kSessionNotActive);
}

// Claims straight from the table, without starting a process, so that two threads meet on the same
// token. The rounds repeat because one pass could happen to run the threads one after the other.
TEST_F(ActionCommands, OfTwoConcurrentClaimsExactlyOneSucceeds) {
  for (int round = 0; round < 50; ++round) {
    std::string id = prepare();
    auto confirmed = confirm_terminal(app, host, id);
    ASSERT_TRUE(confirmed);
    std::string token = (*confirmed)["confirmationToken"];
    std::atomic<int> won{0};
    auto claim = [&] {
      // The callback runs under the host's lock, which is what makes the check and the removal a
      // single step.
      host.with_actions([&](const SessionRef* session, ActionTable& actions, Instant now) {
        if (actions.take_approved_terminal(session, id, token, now)) ++won;
      });
    };
    std::thread first(claim);
    std::thread second(claim);
    first.join();
    second.join();
    EXPECT_EQ(won.load(), 1);
  }
}

// ---- visual actions ----

// An adapter whose work is a scripted step.
class TestAdapter final : public VisualAdapter {
 public:
  // Succeeds by default and echoes the request's kind; a test replaces it to fail, throw or return
  // a screenshot.
  std::function<tl::expected<VisualOutcome, std::string>(const VisualActionRequest&)> perform_step =
      [](const VisualActionRequest& request) -> tl::expected<VisualOutcome, std::string> {
    return VisualOutcome{std::string(request.kind()), "Moved the pointer.", std::nullopt};
  };
  int performed = 0;
  tl::expected<VisualOutcome, std::string> perform(const VisualActionRequest& request) override {
    // Counted before the step runs, so a step that throws is counted as well.
    ++performed;
    return perform_step(request);
  }
};

// The same invalid scroll gets two answers: the scroll rule while a session is active, and the
// request to start one after it ended. A valid move passes both checks and meets the platform's
// refusal.
TEST_F(ActionCommands, VisualPreparationChecksThenRefusesOnThisPlatform) {
  EXPECT_EQ(error_of(prepare_visual(host, {Scroll{0, 0}})), t::kScrollDeltas);
  EXPECT_EQ(error_of(prepare_visual(host, {MouseMove{1, 2}})), t::kVisualOnlyOnMac);
  host.end_session();
  EXPECT_EQ(error_of(prepare_visual(host, {Scroll{0, 0}})), "Start desktop control and choose a project first.");
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(host.pending_count(), 0u);
}

// Once the session is over the two commands differ: confirm still reports the action as not
// available, while run reports the inactive session first.
TEST_F(ActionCommands, WithNothingPendingTheVisualCommandsRefuseInTheirOrder) {
  EXPECT_EQ(error_of(confirm_visual(app, host, "any")), t::kDesktopActionTexts.not_available);
  EXPECT_EQ(error_of(run_visual(app, host, "any", "t", platform_visual_adapter())),
            t::kDesktopActionTexts.not_available);
  host.end_session();
  EXPECT_EQ(error_of(confirm_visual(app, host, "any")), t::kDesktopActionTexts.not_available);
  EXPECT_EQ(error_of(run_visual(app, host, "any", "t", platform_visual_adapter())), t::kSessionNotActive);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(events(), 0u);
}

// The action is put into the table directly, because prepare_visual stores none on this platform.
// Coordinates are shown with one decimal, so 12 reads 12.0 and 33.35 reads 33.4.
TEST_F(ActionCommands, AnApprovedVisualActionRunsOnceThroughTheAdapter) {
  host.add_pending_visual("v", {MouseMove{12, 33.35}});
  auto confirmed = confirm_visual(app, host, "v");
  ASSERT_TRUE(confirmed) << confirmed.error();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "Allow this desktop action once?");
  EXPECT_EQ(asked[0].second,
            "Corvel may perform this exact desktop action one time.\n\nMove the pointer once to (12.0, 33.4).\n\n"
            "The approval expires shortly and cannot be reused.");
  app.clear_events();

  TestAdapter adapter;
  std::string token = (*confirmed)["confirmationToken"];
  auto result = run_visual(app, host, "v", token, adapter);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), R"({"actionId":"v","kind":"mouse_move","summary":"Moved the pointer."})");
  // Two events for one run: the first after the claim with the action marked active, the second
  // after the marker was cleared.
  ASSERT_EQ(events(), 2u);
  EXPECT_EQ(app.events()[0].payload["phase"], "running");
  EXPECT_EQ(app.events()[0].payload["activeActionId"], "v");
  EXPECT_EQ(app.events()[1].payload["phase"], "ready");
  // The same token a second time finds no action, and the count below confirms that the adapter
  // was not reached again.
  EXPECT_EQ(error_of(run_visual(app, host, "v", token, adapter)), t::kDesktopActionTexts.not_available);
  EXPECT_EQ(adapter.performed, 1);
}

// Logical sizes are written as floating-point numbers, so 0 becomes 0.0 and 1 becomes 1.0, while
// the pixel sizes stay integers.
TEST_F(ActionCommands, AScreenshotIsWrittenWhenTheAdapterGivesOne) {
  host.add_pending_visual("v", {CaptureScreen{}});
  auto confirmed = confirm_visual(app, host, "v");
  ASSERT_TRUE(confirmed);
  TestAdapter adapter;
  adapter.perform_step = [](const VisualActionRequest&) -> tl::expected<VisualOutcome, std::string> {
    return VisualOutcome{"capture_screen", "Captured.",
                         ScreenCapture{"main_display", "image/png", 2, 1, 0, 0, 2.5, 1, 3, "AAAA"}};
  };
  auto result = run_visual(app, host, "v", (*confirmed)["confirmationToken"], adapter);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["screenshot"].dump(),
            R"({"scope":"main_display","mimeType":"image/png","width":2,"height":1,"logicalX":0.0,"logicalY":0.0,)"
            R"("logicalWidth":2.5,"logicalHeight":1.0,"byteLength":3,"dataBase64":"AAAA"})");
}

// A refusal by the adapter still sends both events, and the second one must carry an empty
// activeActionId.
TEST_F(ActionCommands, ThePlatformAdapterRefusesAndTheMarkerIsCleared) {
  host.add_pending_visual("v", {KeyPress{"a", {}}});
  auto confirmed = confirm_visual(app, host, "v");
  ASSERT_TRUE(confirmed);
  app.clear_events();
  EXPECT_EQ(error_of(run_visual(app, host, "v", (*confirmed)["confirmationToken"], platform_visual_adapter())),
            t::kVisualAdapterUnavailable);
  ASSERT_EQ(events(), 2u);
  EXPECT_EQ(app.events()[1].payload["activeActionId"], shell::Record());
}

// A throwing adapter ends the job abnormally, so the worker's own return path is never reached;
// the marker has to be cleared by run_visual itself.
TEST_F(ActionCommands, AVisualWorkerThatEndsAbnormallyStillClearsItsMarker) {
  host.add_pending_visual("v", {KeyPress{"a", {}}});
  auto confirmed = confirm_visual(app, host, "v");
  ASSERT_TRUE(confirmed);
  app.clear_events();
  TestAdapter adapter;
  adapter.perform_step = [](const VisualActionRequest&) -> tl::expected<VisualOutcome, std::string> {
    throw std::runtime_error("adapter crashed");
  };
  EXPECT_EQ(error_of(run_visual(app, host, "v", (*confirmed)["confirmationToken"], adapter)),
            t::kDesktopActionTexts.worker_stopped);
  ASSERT_EQ(events(), 2u);
  EXPECT_EQ(app.events()[1].payload["phase"], "ready");
}

// An approved action may be confirmed again, and only the newest token counts. The first run fails
// on the old token and also uses the action up, so even the valid second token then finds nothing.
// The adapter is never called.
TEST_F(ActionCommands, ASecondVisualApprovalReplacesTheFirstToken) {
  host.add_pending_visual("v", {MouseMove{1, 2}});
  auto first = confirm_visual(app, host, "v");
  auto second = confirm_visual(app, host, "v");
  ASSERT_TRUE(first && second);
  TestAdapter adapter;
  EXPECT_EQ(error_of(run_visual(app, host, "v", (*first)["confirmationToken"], adapter)),
            t::kDesktopActionTexts.invalid_token);
  EXPECT_EQ(error_of(run_visual(app, host, "v", (*second)["confirmationToken"], adapter)),
            t::kDesktopActionTexts.not_available);
  EXPECT_EQ(adapter.performed, 0);
}

// The visual counterpart of the Cancel test. The action was added without an event, so the single
// one comes from the discard.
TEST_F(ActionCommands, VisualDeclineDiscardsTheAction) {
  host.add_pending_visual("v", {MouseMove{1, 2}});
  answer_with(false);
  EXPECT_EQ(error_of(confirm_visual(app, host, "v")), t::kDesktopActionTexts.not_approved);
  EXPECT_EQ(host.pending_count(), 0u);
  EXPECT_EQ(events(), 1u);
}

// One row of the worker test; an empty function means that nothing happens at that point.
struct WorkerCase {
  std::string name;
  std::function<void(TestHost&, RunningVisualAction&)> before;  // before the worker begins
  std::function<void(TestHost&, RunningVisualAction&)> during;  // inside the adapter's work
  std::string_view outcome;                                     // empty: performed
};

class VisualWorker : public ::testing::TestWithParam<WorkerCase> {};

// Calls run_visual_worker directly, without the table or the job pool, so the stop flag and the
// lease can be changed at exact moments.
TEST_P(VisualWorker, ChecksStopAndLeaseBeforeAndAfterTheAdapter) {
  TestHost host;
  auto running = std::make_shared<RunningVisualAction>("v");
  // The lease ends 10 s from now and the rows advance the clock by exactly 10 s, so reaching the
  // end already counts as expired.
  ApprovedVisualAction approved{"v", "s1", {MouseMove{1, 2}}, host.now() + 10s, running};
  TestAdapter adapter;
  adapter.perform_step = [&](const VisualActionRequest& request) -> tl::expected<VisualOutcome, std::string> {
    if (GetParam().during) GetParam().during(host, *running);
    return VisualOutcome{std::string(request.kind()), "done", std::nullopt};
  };
  // Runs after the lease was fixed, so an advance here uses it up before the worker makes its
  // first check.
  if (GetParam().before) GetParam().before(host, *running);
  auto outcome = run_visual_worker(approved, adapter, [&] { return host.now(); });
  if (GetParam().outcome.empty()) {
    EXPECT_TRUE(outcome) << outcome.error();
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), GetParam().outcome);
    // Expected in the lease rows too, where no test code raises the flag: the worker raises it
    // itself when the lease is over.
    EXPECT_TRUE(running->stop.load());
  }
}

// The "during" rows let the adapter report success and still expect a refusal, because the state
// is checked again after its work. A stop and an expired lease share one sentence before the work
// but have separate ones after it.
INSTANTIATE_TEST_SUITE_P(StopAndLease, VisualWorker,
                         ::testing::Values(WorkerCase{"performed", {}, {}, {}},
                                           WorkerCase{"stopped_before",
                                                      [](TestHost&, RunningVisualAction& r) { r.stop = true; },
                                                      {},
                                                      t::kStoppedBeforeAction},
                                           WorkerCase{"lease_over_before",
                                                      [](TestHost& h, RunningVisualAction&) { h.advance(10s); },
                                                      {},
                                                      t::kStoppedBeforeAction},
                                           WorkerCase{"stopped_during",
                                                      {},
                                                      [](TestHost&, RunningVisualAction& r) { r.stop = true; },
                                                      t::kStoppedDuringAction},
                                           WorkerCase{"lease_over_during",
                                                      {},
                                                      [](TestHost& h, RunningVisualAction&) { h.advance(10s); },
                                                      t::kLeaseExpiredDuringAction}),
                         [](const ::testing::TestParamInfo<WorkerCase>& param) { return param.param.name; });

}  // namespace
}  // namespace corvel::control
