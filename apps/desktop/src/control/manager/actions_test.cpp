// Approved inspections through the real dispatcher and a real ControlManager: prepare, the
// approval dialog and the run of real programs in a temporary project, and what a stop does to
// a pending and to a running inspection.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "control/manager/action_commands.hpp"
#include "control/manager/inspection_process.hpp"
#include "control/manager/manager_host.hpp"
#include "control/manager/runner.hpp"
#include "control/manager/testing/fixture.hpp"

namespace corvel::control {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using testing::ControlApp;
using testing::TempTree;

class DispatchedActions : public ::testing::Test {
 protected:
  TempTree tree;
  std::filesystem::path project = tree.folder("home/user/project");
  ControlApp control{{{"HOME", (tree.root() / "home/user").string()}}};

  void SetUp() override {
    control.app().fake_dialogs().queue_folder(shell::PickedFolder{shell::PickedFolder::Form::path, project.string()});
    auto started = control.call("desktop_control_start");
    ASSERT_TRUE(started.has_value()) << started.error().dump();
  }

  shell::Answer prepare(const char* program, std::uint64_t timeout_ms = 15000) {
    Json request = {{"argv", Json::array({program})}, {"workingDirectory", "."}, {"timeoutMs", timeout_ms}};
    return control.call("desktop_control_prepare_terminal", Json{{"request", request}});
  }
  std::size_t pending() {
    return control.manager->with_state([](ControlState& state) { return state.actions.summary().pending_count; });
  }
};

struct FlowCase {
  const char* name;
  bool approve;         // the dialog's answer
  const char* confirm;  // the confirmation's error, "" when it gives a token
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class FlowTest : public DispatchedActions, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowTest, PrepareConfirmRun) {
  const FlowCase& c = GetParam();
  shell::Answer prepared = prepare("pwd");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().dump();
  std::string id = (*prepared)["actionId"];
  EXPECT_EQ((*prepared)["projectRoot"], project.string());
  EXPECT_EQ((*control.call("desktop_control_status"))["phase"], "awaiting_confirmation");
  EXPECT_EQ((*control.call("desktop_control_status"))["pendingActionCount"], 1);

  control.app().fake_dialogs().queue_answer(c.approve);
  shell::Answer confirmed = control.call("desktop_control_confirm_terminal", Json{{"actionId", id}});
  if (*c.confirm) {
    ASSERT_FALSE(confirmed.has_value());
    EXPECT_EQ(confirmed.error(), shell::Record(c.confirm));
    EXPECT_EQ(pending(), 0u);  // a declined action is gone
    return;
  }
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().dump();
  std::string token = (*confirmed)["confirmationToken"];
  EXPECT_EQ((*control.call("desktop_control_status"))["phase"], "ready");

  shell::Answer ran =
      control.call("desktop_control_run_terminal", Json{{"actionId", id}, {"confirmationToken", token}});
  ASSERT_TRUE(ran.has_value()) << ran.error().dump();
  EXPECT_EQ((*ran)["actionId"], id);
  EXPECT_EQ((*ran)["exitCode"], 0);
  EXPECT_EQ((*ran)["stdout"], project.string() + "\n");
  EXPECT_EQ((*ran)["cancelled"], false);
  EXPECT_EQ((*ran)["timedOut"], false);
  shell::Record status = *control.call("desktop_control_status");
  EXPECT_EQ(status["phase"], "ready");
  EXPECT_EQ(status["pendingActionCount"], 0);
  EXPECT_TRUE(status["activeActionId"].is_null());

  // The token was used up by the run.
  shell::Answer again =
      control.call("desktop_control_run_terminal", Json{{"actionId", id}, {"confirmationToken", token}});
  EXPECT_FALSE(again.has_value());
}

INSTANTIATE_TEST_SUITE_P(Flows, FlowTest,
                         ::testing::Values(FlowCase{"Approved", true, ""},
                                           FlowCase{"Declined", false, "The command was not approved."}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(DispatchedActions, AStopClearsThePendingAction) {
  shell::Answer prepared = prepare("pwd");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().dump();
  ASSERT_EQ(pending(), 1u);
  ASSERT_TRUE(control.call("desktop_control_stop").has_value());
  EXPECT_EQ(pending(), 0u);

  // Nor does the next session know it.
  SetUp();
  control.app().fake_dialogs().queue_answer(true);
  shell::Answer confirmed =
      control.call("desktop_control_confirm_terminal", Json{{"actionId", (*prepared)["actionId"]}});
  EXPECT_FALSE(confirmed.has_value());
  EXPECT_TRUE(control.app().fake_dialogs().asked().empty()) << "no dialog for an unknown action";
}

TEST_F(DispatchedActions, AStopDuringARunCancelsItBeforeTheStopAnswers) {
  // "ls" is the helper that starts a process tree and waits to be killed; only this runner's
  // search list finds it.
  RunnerOptions options = default_runner_options();
  options.start = process_starter(std::vector<std::string>{CORVEL_FORK_HELPER_DIR},
                                  os::EnvSnapshot::from_entries({"PATH=/usr/bin:/bin"}), kSameBuildDataLimit);
  shell::Answer prepared = prepare("ls", 30000);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().dump();
  std::string id = (*prepared)["actionId"];
  control.app().fake_dialogs().queue_answer(true);
  shell::Answer confirmed = control.call("desktop_control_confirm_terminal", Json{{"actionId", id}});
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().dump();
  std::string token = (*confirmed)["confirmationToken"];

  auto run = std::async(std::launch::async, [&] {
    ManagerActionHost host(*control.manager);
    return run_terminal(control.app(), host, id, token, options);
  });
  while (!control.manager->status().active_action_id) std::this_thread::yield();
  EXPECT_EQ(*control.manager->status().active_action_id, id);

  shell::Answer stopped = control.call("desktop_control_stop");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["phase"], "stopped");
  EXPECT_TRUE((*stopped)["activeActionId"].is_null());
  EXPECT_EQ(control.log->held(), 0);  // the keep-awake request went with the session

  CommandResult result = run.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["cancelled"], true);
  EXPECT_EQ((*result)["timedOut"], false);
}

// An approval dialog that nobody answers: it stays open until its closer closes it, then answers
// Cancel, as the native one does. (It gives up after a bound, so a fault fails instead of hanging.)
class UnansweredDialogs final : public shell::Dialogs {
 public:
  bool ask_ok_cancel(const std::string&, const std::string&,
                     const std::shared_ptr<shell::DialogCloser>& closer) override {
    auto shut = std::make_shared<std::promise<void>>();
    auto closed = shut->get_future();
    if (closer) closer->on_close([shut] { shut->set_value(); });
    ++opened;
    closed_by_closer = closed.wait_for(30s) == std::future_status::ready;
    return false;
  }
  std::optional<shell::PickedFolder> pick_folder(const std::string&) override { return std::nullopt; }

  std::atomic<int> opened{0};
  std::atomic<bool> closed_by_closer{false};
};

struct SessionEnd {
  const char* name;
  std::function<void(ControlApp&)> end;
  const char* phase;
};

void PrintTo(const SessionEnd& c, std::ostream* os) { *os << c.name; }

class SessionEndTest : public ::testing::TestWithParam<SessionEnd> {
 protected:
  TempTree tree;
  std::filesystem::path project = tree.folder("home/user/project");
  // The watcher checks every 1000 s of the manual clock, so the lease (600 s) can pass before
  // its next check.
  ControlApp control{{{"HOME", (tree.root() / "home/user").string()}}, 1000s};
};

TEST_P(SessionEndTest, EveryEndOfTheSessionClosesItsOpenApprovalDialogAsARefusal) {
  control.app().fake_dialogs().queue_folder(shell::PickedFolder{shell::PickedFolder::Form::path, project.string()});
  ASSERT_TRUE(control.call("desktop_control_start").has_value());
  Json request = {{"argv", Json::array({"pwd"})}};
  shell::Answer prepared = control.call("desktop_control_prepare_terminal", Json{{"request", request}});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().dump();

  UnansweredDialogs dialogs;
  control.use_dialogs(&dialogs);
  auto confirmed = std::async(std::launch::async, [&] {
    return control.call("desktop_control_confirm_terminal", Json{{"actionId", (*prepared)["actionId"]}});
  });
  while (dialogs.opened == 0) std::this_thread::yield();
  GetParam().end(control);

  shell::Answer answer = confirmed.get();
  ASSERT_TRUE(runtime::testing::wait_for_tasks());  // the dialog's job used `dialogs`
  EXPECT_TRUE(dialogs.closed_by_closer);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), shell::Record("The command was not approved."));
  // The refusal's status event shows the ended session.
  EXPECT_EQ(control.events().back().payload["phase"], GetParam().phase);
  EXPECT_EQ(control.manager->status().phase, GetParam().phase);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SessionEndTest,
    ::testing::Values(SessionEnd{"StopCommand",
                                 [](ControlApp& c) { ASSERT_TRUE(c.call("desktop_control_stop").has_value()); },
                                 "stopped"},
                      SessionEnd{"StatusAfterTheLease",
                                 [](ControlApp& c) {
                                   c.clock->advance(600s);
                                   EXPECT_EQ((*c.call("desktop_control_status"))["phase"], "expired");
                                 },
                                 "expired"},
                      // The watcher's pause must have begun before the clock moves, or it would wait
                      // 1000 s from the moved clock.
                      SessionEnd{"ExpiryWatcher",
                                 [](ControlApp& c) {
                                   c.clock->wait_for_pauses(1, [] { return false; });
                                   c.clock->advance(1000s);
                                 },
                                 "expired"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvel::control
