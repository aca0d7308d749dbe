// The shared state: status records, phases, the session check, and ending a session.
#include "control/manager.hpp"

#include <set>

#include <gtest/gtest.h>

#include "control/tests/fixture.hpp"
#include "control/texts.hpp"

namespace corvel::control {
namespace {

using namespace std::chrono_literals;
using testing::BackendLog;
using testing::ManualClock;

// The bytes 0x00 to 0x1f in hex: 32 bytes give 64 digits. It is the first id a manager draws from
// counting_random.
constexpr const char* kFirstId = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class ManagerTest : public ::testing::Test {
 protected:
  // options() reads clock and log, so both are declared, and therefore built, before manager. With
  // manager declared first, it would read members that do not exist yet.
  ManagerTest() : clock(std::make_shared<ManualClock>()), log(std::make_shared<BackendLog>()), manager(options()) {}

  ControlOptions options() {
    ControlOptions o;
    o.clock = clock;
    o.random = testing::counting_random();
    o.keep_awake_backend = testing::double_backend(log);
    return o;
  }

  // Each call makes a new request on a new double backend, but all of them write to the same log,
  // so its counts add up over every guard a test takes.
  KeepAwakeGuard guard() {
    auto grant = start_keep_awake(testing::double_backend(log), 2s);
    EXPECT_TRUE(grant.has_value());
    return std::move(grant->guard);
  }

  // The session takes over a fresh guard, so each start adds one grant to the log.
  StartedSession start(std::chrono::seconds lease = 600s, std::filesystem::path root = "/srv/project") {
    auto started = manager.start_session(std::move(root), lease, guard(), texts::kKeepAwakeBackend);
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
  }

  // Comparing the written text, not single fields, also pins the key order and the nulls.
  static std::string dump(const ControlStatus& status) { return control_status_answer(status).dump(); }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<BackendLog> log;
  ControlManager manager;
};

TEST_F(ManagerTest, StatusRecordsAreWrittenByteForByte) {
  EXPECT_EQ(dump(manager.status()),
            R"({"phase":"idle","active":false,"sessionId":null,"projectRoot":null,"startedAtMs":null,)"
            R"("expiresAtMs":null,"remainingSeconds":0,"keepAwakeActive":false,"keepAwakeBackend":null,)"
            R"("activeActionId":null,"pendingActionCount":0,"message":"Desktop control is off."})");

  StartedSession started = start();
  EXPECT_EQ(started.session_id, kFirstId);
  // expiresAtMs is the start plus the lease: 1700000000000 + 600 * 1000 = 1700000600000.
  const std::string active =
      std::string(R"({"phase":"ready","active":true,"sessionId":")") + kFirstId +
      R"(","projectRoot":"/srv/project","startedAtMs":1700000000000,"expiresAtMs":1700000600000,)"
      R"("remainingSeconds":600,"keepAwakeActive":true,"keepAwakeBackend":"Windows execution-state assertion",)"
      R"("activeActionId":null,"pendingActionCount":0,"message":"Desktop control is ready for this project."})";
  EXPECT_EQ(dump(started.status), active);
  clock->advance(1500ms);
  // 598.5 seconds are left after 1.5 seconds, and the record rounds down to 598.
  EXPECT_NE(dump(manager.status()).find(R"("remainingSeconds":598,)"), std::string::npos);

  // The answer to ending the session already has the session fields back at null, as in the idle
  // record; only the phase and the message tell the two apart.
  EXPECT_EQ(dump(manager.end_session(texts::kPhaseExpired, texts::kMessageExpired)),
            R"({"phase":"expired","active":false,"sessionId":null,"projectRoot":null,"startedAtMs":null,)"
            R"("expiresAtMs":null,"remainingSeconds":0,"keepAwakeActive":false,"keepAwakeBackend":null,)"
            R"("activeActionId":null,"pendingActionCount":0,"message":"Desktop control expired and was stopped."})");
}

TEST_F(ManagerTest, AProjectFolderThatIsNotUtf8IsShownDecoded) {
  // \xff can never start a UTF-8 character, and \xe2\x82 is a three-byte character cut short. Each
  // of the two becomes one U+FFFD, so two replacement characters are expected for three bad bytes.
  start(600s, std::filesystem::path("/srv/proj\xff\xe2\x82"));
  ControlStatus status = manager.status();
  EXPECT_EQ(*status.project_root, "/srv/proj\xEF\xBF\xBD\xEF\xBF\xBD");
  // A strict JSON writer throws on invalid UTF-8, so the status must hold the decoded text, not
  // the raw bytes of the path.
  EXPECT_NO_THROW((void)control_status_answer(status).dump());
}

// One row of the table: the actions to put into the state, then the phase, message and action id
// expected from them. "none" in active_action means that no id is set.
struct PhaseCase {
  const char* name;
  std::vector<bool> terminal_tokens;  // one pending terminal action per entry: has a token?
  std::vector<bool> visual_tokens;
  bool running_terminal;
  bool running_visual;
  const char* phase;
  const char* message;
  const char* active_action;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// place of its raw bytes.
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture to the table, so every row runs on its own manager, clock and log.
class PhaseTest : public ManagerTest, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(PhaseTest, StatusDerivesThePhaseFromTheActions) {
  const PhaseCase& c = GetParam();
  start();
  // The default lease of 600 seconds outlasts this step, so the session is still active at the
  // final check.
  clock->advance(120s);  // ages play no part
  // Actions are written straight into the shared state, so no process or input is needed to reach
  // a phase.
  manager.with_state([&](ControlState& state) {
    // The counter runs on through both loops, so ids differ across the two maps: one terminal and
    // one visual action become "term0" and "vis1".
    int n = 0;
    for (bool token : c.terminal_tokens) {
      PendingTerminalAction action;
      // An action without a token is what counts as waiting for confirmation; with one it no
      // longer holds the phase back from "ready".
      if (token) action.confirmation_token = "t";
      state.pending_terminal.emplace("term" + std::to_string(n++), action);
    }
    for (bool token : c.visual_tokens) {
      PendingVisualAction action;
      if (token) action.confirmation_token = "t";
      state.pending_visual.emplace("vis" + std::to_string(n++), action);
    }
    if (c.running_terminal) {
      state.running_terminal = std::make_shared<RunningTerminalAction>();
      state.running_terminal->action_id = "running-terminal";
    }
    if (c.running_visual) {
      state.running_visual = std::make_shared<RunningVisualAction>();
      state.running_visual->action_id = "running-visual";
    }
  });
  ControlStatus status = manager.status();
  EXPECT_EQ(status.phase, c.phase);
  EXPECT_EQ(status.message, c.message);
  // The count covers pending actions with and without a token: "AllApproved" is "ready" and still
  // reports 3.
  EXPECT_EQ(status.pending_action_count, c.terminal_tokens.size() + c.visual_tokens.size());
  EXPECT_EQ(status.active_action_id.value_or("none"), c.active_action);
  EXPECT_TRUE(status.active);
}

// The rows fix the precedence: a running action beats a waiting one, and a waiting one beats
// "ready". "RunningBeatsWaiting" has three actions without a token and still expects "running".
// When both kinds run, the terminal action's id is the one shown.
INSTANTIATE_TEST_SUITE_P(
    Phases, PhaseTest,
    ::testing::Values(
        PhaseCase{"Nothing", {}, {}, false, false, "ready", texts::kMessageReady, "none"},
        PhaseCase{"AllApproved", {true, true}, {true}, false, false, "ready", texts::kMessageReady, "none"},
        PhaseCase{"VisualWaits", {true}, {false}, false, false, "awaiting_confirmation",
                  texts::kMessageAwaitingConfirmation, "none"},
        PhaseCase{"TerminalWaits", {false}, {}, false, false, "awaiting_confirmation",
                  texts::kMessageAwaitingConfirmation, "none"},
        PhaseCase{"RunningBeatsWaiting", {false, false}, {false}, true, false, "running", texts::kMessageRunning,
                  "running-terminal"},
        PhaseCase{"RunningVisual", {}, {}, false, true, "running", texts::kMessageRunning, "running-visual"},
        PhaseCase{"TerminalIdShownFirst", {}, {}, true, true, "running", texts::kMessageRunning,
                  "running-terminal"}),
    [](const auto& p) { return std::string(p.param.name); });

// The deadline itself is already too late: a 60 second lease is accepted at 59.999 seconds and
// refused at 60.000. Before any session exists the error is a different one.
TEST_F(ManagerTest, TheSessionCheckRefusesOnlyAtTheDeadline) {
  EXPECT_EQ(manager.require_active_session().error(), texts::kNoActiveSession);
  StartedSession started = start(60s);
  clock->advance(59s + 999ms);
  auto session = manager.require_active_session();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->session_id, started.session_id);
  EXPECT_EQ(session->project_root, "/srv/project");
  ControlStatus status = manager.status();
  EXPECT_TRUE(status.active);
  // The last millisecond rounds down to 0, so zero remaining seconds does not mean that the
  // session is refused.
  EXPECT_EQ(status.remaining_seconds, 0u);
  clock->advance(1ms);
  EXPECT_EQ(manager.require_active_session().error(), texts::kSessionExpired);
  EXPECT_TRUE(manager.status().active);  // the check does not end it
}

TEST_F(ManagerTest, EndingASessionEndsItsActionsAfterTheLockAndBeforeItAnswers) {
  start();
  // The test keeps its own reference, so the stop flag can still be read after the manager has
  // dropped the action.
  auto visual = std::make_shared<RunningVisualAction>();
  visual->action_id = "v";
  // Stays empty until the kill callback runs. Finding it filled once end_session has returned
  // shows that the kill was not left for later.
  std::optional<ControlStatus> seen_by_kill;
  manager.with_state([&](ControlState& state) {
    state.running_terminal = std::make_shared<RunningTerminalAction>();
    state.running_terminal->action_id = "t";
    // The kill runs without the lock: taking a status from inside it must not block.
    state.running_terminal->end_process_tree = [&] { seen_by_kill = manager.status(); };
    state.running_visual = visual;
    state.pending_terminal.emplace("p", PendingTerminalAction{});
    state.pending_visual.emplace("q", PendingVisualAction{});
  });
  ControlStatus ended = manager.end_session(texts::kPhaseStopped, texts::kMessageStopped);
  ASSERT_TRUE(seen_by_kill.has_value());
  // The status taken inside the kill shows no active action, so the state was cleared before the
  // callback ran.
  EXPECT_FALSE(seen_by_kill->active_action_id.has_value());
  EXPECT_TRUE(visual->stop.load());
  EXPECT_EQ(log->released.load(), 1);
  EXPECT_EQ(log->destroyed.load(), 1);  // the keep-awake thread has finished
  EXPECT_EQ(ended.phase, "stopped");
  EXPECT_EQ(ended.pending_action_count, 0u);
  manager.with_state([](ControlState& state) {
    EXPECT_TRUE(state.pending_terminal.empty());
    EXPECT_TRUE(state.pending_visual.empty());
    EXPECT_FALSE(state.running_terminal || state.running_visual);
  });
}

TEST_F(ManagerTest, EndingWithoutASessionStoresThePhase) {
  ControlStatus stopped = manager.end_session(texts::kPhaseStopped, texts::kMessageStopped);
  EXPECT_EQ(stopped.phase, "stopped");
  EXPECT_EQ(stopped.message, texts::kMessageStopped);
  // Asking again shows that the phase was stored and not merely put into the answer.
  EXPECT_EQ(manager.status().phase, "stopped");
}

// Guards against a late caller that still holds the id of an earlier session: it must not end the
// one that replaced it.
TEST_F(ManagerTest, OnlyTheCurrentSessionIsEndedByItsId) {
  StartedSession first = start();
  manager.end_session(texts::kPhaseStopped, texts::kMessageStopped);
  StartedSession second = start();
  EXPECT_NE(first.session_id, second.session_id);
  EXPECT_FALSE(manager.end_session_if_current(first.session_id, texts::kPhaseExpired, texts::kMessageExpired));
  // The first 63 of 64 digits must not match either, so a prefix is not enough.
  EXPECT_FALSE(manager.end_session_if_current(second.session_id.substr(0, 63), texts::kPhaseExpired,
                                              texts::kMessageExpired));
  // Both refused calls have to leave the second session running.
  EXPECT_EQ(manager.status().session_id, second.session_id);
  auto ended = manager.end_session_if_current(second.session_id, texts::kPhaseExpired, texts::kMessageExpired);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->phase, "expired");
}

TEST_F(ManagerTest, ASecondSessionIsRefusedAndItsRequestReleased) {
  start();
  // The refused call has taken over the second guard, so it must release it: two requests granted,
  // one released, one held.
  auto second = manager.start_session("/srv/other", 600s, guard(), texts::kKeepAwakeBackend);
  EXPECT_EQ(second.error(), texts::kSessionAlreadyActive);
  EXPECT_EQ(log->granted.load(), 2);
  EXPECT_EQ(log->released.load(), 1);
  EXPECT_EQ(log->held(), 1);  // the first session keeps its request
  EXPECT_EQ(manager.status().project_root, "/srv/project");
}

TEST_F(ManagerTest, AFailingRandomSourceRefusesTheStart) {
  // The random source is handed over at construction, so this case needs a manager of its own; the
  // fixture's manager stays idle.
  ControlOptions o = options();
  o.random = [](std::span<std::byte>) -> tl::expected<void, os::Error> {
    return tl::unexpected(os::Error{os::ErrorKind::Other, 5, "no entropy"});
  };
  ControlManager failing(o);
  auto started = failing.start_session("/srv/project", 600s, guard(), texts::kKeepAwakeBackend);
  EXPECT_EQ(started.error(), "Error: no entropy");
  // The guard was granted before the id could be drawn, so the failed start has to let it go.
  EXPECT_EQ(log->held(), 0);
  EXPECT_FALSE(failing.status().active);
}

TEST(ControlIds, AreSixtyFourLowercaseHexDigitsAndNeverRepeat) {
  ControlOptions options;  // the system's random source
  options.keep_awake_backend = testing::double_backend(std::make_shared<BackendLog>());
  ControlManager manager(options);
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = manager.random_id();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
  }
  // A set drops repeats, so 64 entries after 64 draws means that all ids differ.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace corvel::control
