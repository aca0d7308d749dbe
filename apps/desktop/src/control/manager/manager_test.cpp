// The shared state: status records, phases, the session check, and ending a session.
#include "control/manager/manager.hpp"

#include <set>

#include <gtest/gtest.h>

#include "control/manager/running_action.hpp"
#include "control/manager/testing/fixture.hpp"
#include "control/rules/texts.hpp"

namespace corvel::control {
namespace {

using namespace std::chrono_literals;
using testing::BackendLog;
using testing::ManualClock;

// A started program that has not exited; `on_kill` runs when its process tree is ended.
struct StubChild final : ChildControl {
  std::function<void()> on_kill;
  // Success holding an empty optional means still running. An error would mean that the check
  // itself failed, which the runner treats differently.
  tl::expected<std::optional<int>, std::string> try_wait() override { return std::optional<int>(); }
  void kill_tree() override {
    if (on_kill) on_kill();
  }
  void reap() override {}
};

// The 32 bytes 00 to 1f written as 64 hex digits, which is what the counting random source gives a
// fresh manager for its first session id.
constexpr const char* kFirstId = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class ManagerTest : public ::testing::Test {
 protected:
  // The initializer for manager calls options(), which reads clock and log, so both must already
  // be built by then.
  ManagerTest() : clock(std::make_shared<ManualClock>()), log(std::make_shared<BackendLog>()), manager(options()) {}

  ControlOptions options() {
    ControlOptions o;
    o.clock = clock;
    o.random = testing::counting_random();
    o.keep_awake_backend = testing::double_backend(log);
    return o;
  }

  // Takes a real grant from a double backend that writes to the shared log, then moves the guard
  // out to the caller. Each call therefore adds one grant to the counters, whether or not a
  // session later accepts the guard.
  KeepAwakeGuard guard() {
    auto grant = start_keep_awake(testing::double_backend(log), 2s);
    EXPECT_TRUE(grant.has_value());
    return std::move(grant->guard);
  }

  StartedSession start(std::chrono::seconds lease = 600s, std::filesystem::path root = "/srv/project") {
    auto started = manager.start_session(std::move(root), lease, guard(), texts::kKeepAwakeBackend);
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
  }

  static std::string dump(const ControlStatus& status) { return control_status_answer(status).dump(); }

  // Members are built in declaration order, whatever the initializer list says. Moving manager
  // above clock or log would hand it pointers that are not yet constructed.
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<BackendLog> log;
  ControlManager manager;
};

// Compares the whole JSON text, so key order, explicit nulls and number forms are all fixed by
// this test, not just the values. The clock double starts at 1700000000000 ms, and a 600 s lease
// gives an expiry of 1700000600000.
TEST_F(ManagerTest, StatusRecordsAreWrittenByteForByte) {
  EXPECT_EQ(dump(manager.status()),
            R"({"phase":"idle","active":false,"sessionId":null,"projectRoot":null,"startedAtMs":null,)"
            R"("expiresAtMs":null,"remainingSeconds":0,"keepAwakeActive":false,"keepAwakeBackend":null,)"
            R"("activeActionId":null,"pendingActionCount":0,"message":"Desktop control is off."})");

  StartedSession started = start();
  EXPECT_EQ(started.session_id, kFirstId);
  const std::string active =
      std::string(R"({"phase":"ready","active":true,"sessionId":")") + kFirstId +
      R"(","projectRoot":"/srv/project","startedAtMs":1700000000000,"expiresAtMs":1700000600000,)"
      R"("remainingSeconds":600,"keepAwakeActive":true,"keepAwakeBackend":"Windows execution-state assertion",)"
      R"("activeActionId":null,"pendingActionCount":0,"message":"Desktop control is ready for this project."})";
  EXPECT_EQ(dump(started.status), active);
  // 600 s less 1.5 s leaves 598.5 s, and the status rounds down to 598.
  clock->advance(1500ms);
  EXPECT_NE(dump(manager.status()).find(R"("remainingSeconds":598,)"), std::string::npos);

  // An ended session leaves the same empty record as the idle one above; only the phase and the
  // message differ.
  EXPECT_EQ(dump(manager.end_session(texts::kPhaseExpired, texts::kMessageExpired)),
            R"({"phase":"expired","active":false,"sessionId":null,"projectRoot":null,"startedAtMs":null,)"
            R"("expiresAtMs":null,"remainingSeconds":0,"keepAwakeActive":false,"keepAwakeBackend":null,)"
            R"("activeActionId":null,"pendingActionCount":0,"message":"Desktop control expired and was stopped."})");
}

// The byte ff is invalid by itself, and e2 82 is the start of a three-byte sequence that is cut
// short. Each of the two becomes one U+FFFD, written EF BF BD, so three bad bytes give two marks.
// The status must hold the decoded text for the dump to succeed.
TEST_F(ManagerTest, AProjectFolderThatIsNotUtf8IsShownDecoded) {
  start(600s, std::filesystem::path("/srv/proj\xff\xe2\x82"));
  ControlStatus status = manager.status();
  EXPECT_EQ(*status.project_root, "/srv/proj\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_NO_THROW((void)control_status_answer(status).dump());
}

// One row of the phase table: the actions to put in the manager's state, then the status they must
// lead to. The two vectors describe pending entries only; running actions come from the two flags
// and are not counted as pending.
struct PhaseCase {
  const char* name;
  std::vector<bool> terminal_tokens;  // one pending terminal action per entry: has a token?
  std::vector<bool> visual_tokens;
  bool running_terminal;
  bool running_visual;
  const char* phase;
  const char* message;
  // "none" stands for an empty active_action_id, matching the value_or in the test body.
  const char* active_action;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

// ManagerTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base.
class PhaseTest : public ManagerTest, public ::testing::WithParamInterface<PhaseCase> {};

// Fills the action table from the case in one locked step, then reads the status after the lock is
// released. The phase is never set by hand: it has to follow from which entries exist and which of
// them have a token.
TEST_P(PhaseTest, StatusDerivesThePhaseFromTheActions) {
  const PhaseCase& c = GetParam();
  start();
  clock->advance(120s);  // the session's age plays no part
  // An ASSERT inside this lambda returns from the lambda only, so after a failure the status
  // checks below still run and may report further mismatches.
  manager.with_state([&](ControlState& state) {
    const Instant now = clock->now();
    SessionRef session{state.session->session_id, state.session->project_root, state.session->expires_at};
    int n = 0;
    if (c.running_visual) {
      // A visual action runs once its approved entry is claimed.
      state.actions.add_pending_visual("running-visual",
                                       PendingVisualAction{session.session_id, {}, now, "t", now + APPROVAL_WINDOW});
      // Claiming with the matching token takes the entry out of the pending count. In the
      // RunningVisual case the count is 0 while running-visual is the active action.
      ASSERT_TRUE(state.actions.take_approved_visual(&session, "running-visual", "t", now).has_value());
    }
    // The counter n is shared with the visual loop, so ids never collide: AllApproved gets term0,
    // term1 and vis2.
    for (bool token : c.terminal_tokens) {
      std::string id = "term" + std::to_string(n++);
      PendingTerminalAction action;
      action.session_id = session.session_id;
      action.created_at = now;
      ASSERT_TRUE(state.actions.add_pending_terminal(&session, id, action, now).has_value());
      // Approval gives the entry its token but leaves it pending. It still counts in
      // pending_action_count, yet no longer makes the phase wait for confirmation.
      if (token) {
        auto approved = state.actions.approve_terminal(&session, id, now, 0,
                                                       [] { return tl::expected<std::string, std::string>("t"); });
        ASSERT_TRUE(approved.has_value());
      }
    }
    for (bool token : c.visual_tokens) {
      // The last field stays at Instant{} even when a token is set below. AllApproved still
      // expects "ready", so it is the presence of a token that decides the phase here.
      PendingVisualAction action{session.session_id, {}, now, std::nullopt, Instant{}};
      if (token) action.confirmation_token = "t";
      state.actions.add_pending_visual("vis" + std::to_string(n++), action);
    }
    // The running action is put straight into the table without a pending entry of its own, so it
    // adds nothing to the pending count.
    if (c.running_terminal) {
      auto running = std::make_shared<RunningTerminalAction>("running-terminal", std::make_unique<StubChild>());
      ASSERT_TRUE(state.actions.start_running_terminal(&session, session.session_id, running).has_value());
    }
  });
  ControlStatus status = manager.status();
  EXPECT_EQ(status.phase, c.phase);
  EXPECT_EQ(status.message, c.message);
  // Entries with and without a token both count, running actions do not: RunningBeatsWaiting
  // expects 2 + 1 = 3 with one action running besides.
  EXPECT_EQ(status.pending_action_count, c.terminal_tokens.size() + c.visual_tokens.size());
  EXPECT_EQ(status.active_action_id.value_or("none"), c.active_action);
  EXPECT_TRUE(status.active);
}

// The cases fix the precedence: a running action wins, then a single entry without a token is
// enough to wait for confirmation, and otherwise the phase is "ready". VisualWaits shows the
// middle rule, since its approved terminal action does not outweigh the visual one.
INSTANTIATE_TEST_SUITE_P(
    Phases, PhaseTest,
    ::testing::Values(
        PhaseCase{"Nothing", {}, {}, false, false, "ready", texts::kMessageReady, "none"},
        PhaseCase{"AllApproved", {true, true}, {true}, false, false, "ready", texts::kMessageReady, "none"},
        PhaseCase{"VisualWaits",
                  {true},
                  {false},
                  false,
                  false,
                  "awaiting_confirmation",
                  texts::kMessageAwaitingConfirmation,
                  "none"},
        PhaseCase{"TerminalWaits",
                  {false},
                  {},
                  false,
                  false,
                  "awaiting_confirmation",
                  texts::kMessageAwaitingConfirmation,
                  "none"},
        PhaseCase{"RunningBeatsWaiting",
                  {false, false},
                  {false},
                  true,
                  false,
                  "running",
                  texts::kMessageRunning,
                  "running-terminal"},
        PhaseCase{"RunningVisual", {}, {}, false, true, "running", texts::kMessageRunning, "running-visual"},
        PhaseCase{"RunningVisualWhileOthersWait",
                  {false},
                  {true},
                  false,
                  true,
                  "running",
                  texts::kMessageRunning,
                  "running-visual"}),
    [](const auto& p) { return std::string(p.param.name); });

// Pins the edge of the lease to the millisecond: a 60 s session passes at 59.999 s and is refused
// at exactly 60 s, so the deadline itself already counts as expired.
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
  // 1 ms is left, which rounds down to 0. A remaining time of zero therefore does not mean that
  // the session is over.
  EXPECT_EQ(status.remaining_seconds, 0u);
  clock->advance(1ms);
  EXPECT_EQ(manager.require_active_session().error(), texts::kSessionExpired);
  EXPECT_TRUE(manager.status().active);  // the check does not end it
}

// Puts one pending terminal action, one pending visual action and one running terminal action in
// the table, then ends the session. All three must be gone, the child killed and the keep-awake
// request released by the time end_session returns.
TEST_F(ManagerTest, EndingASessionEndsItsActionsAfterTheLockAndBeforeItAnswers) {
  start();
  std::optional<ControlStatus> seen_by_kill;
  auto child = std::make_unique<StubChild>();
  // The kill runs without the lock: taking a status from inside it must not block.
  child->on_kill = [&] { seen_by_kill = manager.status(); };
  // The test keeps its own shared pointer, so the cancelled flag can still be read after the
  // manager has dropped the action.
  auto running = std::make_shared<RunningTerminalAction>("t", std::move(child));
  manager.with_state([&](ControlState& state) {
    const Instant now = clock->now();
    SessionRef session{state.session->session_id, state.session->project_root, state.session->expires_at};
    PendingTerminalAction pending;
    pending.session_id = session.session_id;
    pending.created_at = now;
    ASSERT_TRUE(state.actions.add_pending_terminal(&session, "p", pending, now).has_value());
    state.actions.add_pending_visual("q", PendingVisualAction{session.session_id, {}, now, std::nullopt, Instant{}});
    ASSERT_TRUE(state.actions.start_running_terminal(&session, session.session_id, running).has_value());
  });
  ControlStatus ended = manager.end_session(texts::kPhaseStopped, texts::kMessageStopped);
  ASSERT_TRUE(seen_by_kill.has_value());
  // The status taken during the kill shows no active action, so the table was already cleared
  // before the kill began.
  EXPECT_FALSE(seen_by_kill->active_action_id.has_value());
  EXPECT_TRUE(running->cancelled.load());
  EXPECT_EQ(log->released.load(), 1);
  EXPECT_EQ(log->destroyed.load(), 1);  // the keep-awake thread has finished
  EXPECT_EQ(ended.phase, "stopped");
  EXPECT_EQ(ended.pending_action_count, 0u);
  manager.with_state([](ControlState& state) {
    ActionSummary summary = state.actions.summary();
    EXPECT_EQ(summary.pending_count, 0u);
    EXPECT_FALSE(summary.running);
  });
}

// A visual action has no child process to kill, so it is told to end through its stop flag. The
// claim hands out a shared pointer to the running action, which the test keeps so that it can read
// the flag afterwards.
TEST_F(ManagerTest, EndingASessionRaisesTheRunningVisualActionsStopFlag) {
  start();
  std::shared_ptr<RunningVisualAction> visual;
  manager.with_state([&](ControlState& state) {
    const Instant now = clock->now();
    SessionRef session{state.session->session_id, state.session->project_root, state.session->expires_at};
    state.actions.add_pending_visual("v", PendingVisualAction{session.session_id, {}, now, "t", now + APPROVAL_WINDOW});
    auto claimed = state.actions.take_approved_visual(&session, "v", "t", now);
    ASSERT_TRUE(claimed.has_value());
    visual = claimed->running;
  });
  ASSERT_TRUE(visual);
  manager.end_session(texts::kPhaseStopped, texts::kMessageStopped);
  EXPECT_TRUE(visual->stop.load());
  EXPECT_EQ(log->released.load(), 1);
}

// With no session to end, the call still stores the given phase and message, and later status
// calls keep returning that phase instead of "idle".
TEST_F(ManagerTest, EndingWithoutASessionStoresThePhase) {
  ControlStatus stopped = manager.end_session(texts::kPhaseStopped, texts::kMessageStopped);
  EXPECT_EQ(stopped.phase, "stopped");
  EXPECT_EQ(stopped.message, texts::kMessageStopped);
  EXPECT_EQ(manager.status().phase, "stopped");
}

// A late request that carries the first session's id must not end the second one; it gets an empty
// result and changes nothing. The 63-character prefix shows that the whole id has to match.
TEST_F(ManagerTest, OnlyTheCurrentSessionIsEndedByItsId) {
  StartedSession first = start();
  manager.end_session(texts::kPhaseStopped, texts::kMessageStopped);
  StartedSession second = start();
  EXPECT_NE(first.session_id, second.session_id);
  EXPECT_FALSE(manager.end_session_if_current(first.session_id, texts::kPhaseExpired, texts::kMessageExpired));
  EXPECT_FALSE(
      manager.end_session_if_current(second.session_id.substr(0, 63), texts::kPhaseExpired, texts::kMessageExpired));
  EXPECT_EQ(manager.status().session_id, second.session_id);
  auto ended = manager.end_session_if_current(second.session_id, texts::kPhaseExpired, texts::kMessageExpired);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->phase, "expired");
}

// guard() obtains its grant before start_session can refuse, so the log counts 2 grants. The
// refused call owns the second guard and releases it, which leaves 1 released and 1 held.
TEST_F(ManagerTest, ASecondSessionIsRefusedAndItsRequestReleased) {
  start();
  auto second = manager.start_session("/srv/other", 600s, guard(), texts::kKeepAwakeBackend);
  EXPECT_EQ(second.error(), texts::kSessionAlreadyActive);
  EXPECT_EQ(log->granted.load(), 2);
  EXPECT_EQ(log->released.load(), 1);
  EXPECT_EQ(log->held(), 1);  // the first session keeps its request
  EXPECT_EQ(manager.status().project_root, "/srv/project");
}

// The guard is already granted when drawing the id fails, so the refused start has to give it
// back. The fixture's own manager has no session here, so held() counts this request alone. The
// error text carries the message and not the code 5.
TEST_F(ManagerTest, AFailingRandomSourceRefusesTheStart) {
  ControlOptions o = options();
  o.random = [](std::span<std::byte>) -> tl::expected<void, os::Error> {
    return tl::unexpected(os::Error{os::ErrorKind::Other, 5, "no entropy"});
  };
  ControlManager failing(o);
  auto started = failing.start_session("/srv/project", 600s, guard(), texts::kKeepAwakeBackend);
  EXPECT_EQ(started.error(), "Error: no entropy");
  EXPECT_EQ(log->held(), 0);
  EXPECT_FALSE(failing.status().active);
}

TEST(ControlIds, AreSixtyFourLowercaseHexDigitsAndNeverRepeat) {
  ControlOptions options;  // the system's random source
  options.keep_awake_backend = testing::double_backend(std::make_shared<BackendLog>());
  ControlManager manager(options);
  // A set drops duplicates, so its size reaches 64 only if all 64 ids differ.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = manager.random_id();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace corvel::control
