// Starting, stopping and expiring sessions through the real dispatcher, with the backend double
// and the manual clock.
#include <gtest/gtest.h>

#include "control/manager/session.hpp"
#include "control/manager/testing/fixture.hpp"
#include "control/rules/texts.hpp"

namespace corvel::control {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::PickedFolder;
using testing::BackendMode;
using testing::ControlApp;
using testing::TempTree;

PickedFolder path_of(const std::filesystem::path& p) { return {PickedFolder::Form::path, p.string()}; }

// The members depend on their order: the project folder and the HOME value both come from `tree`.
// The project lies inside HOME, so each accepted start also shows that a folder below home is
// allowed.
class SessionTest : public ::testing::Test {
 protected:
  TempTree tree;
  std::filesystem::path project = tree.folder("home/user/project");
  ControlApp control{{{"HOME", (tree.root() / "home/user").string()}}};

  // Queues one picker answer for each call, even if the start is refused before its picker opens.
  shell::Answer start(Json args = Json::object()) {
    control.app().fake_dialogs().queue_folder(path_of(project));
    return control.call("desktop_control_start", std::move(args));
  }
  // Counts since the events were last cleared; each comparison adds 0 or 1.
  int status_events() const {
    int n = 0;
    for (const auto& e : control.events()) n += e.name == texts::kStatusEvent;
    return n;
  }
};

// One start request: `args` is the raw JSON, and `refusal` is null when `lease` holds a value.
struct LeaseCase {
  const char* name;
  const char* args;
  std::optional<std::uint64_t> lease;  // the accepted lease, or nothing when refused
  const char* refusal;
};

// GoogleTest finds this through the argument's namespace and prints the case name instead of the
// bytes of the struct.
void PrintTo(const LeaseCase& c, std::ostream* os) { *os << c.name; }

// Written out instead of taken from the texts, so that the filling of both placeholders is tested
// too.
constexpr const char* kLeaseRefusal = "Desktop-control sessions must last between 60 and 900 seconds.";

class LeaseTest : public SessionTest, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(LeaseTest, TheLeaseIsReadAndCheckedBeforeThePickerOpens) {
  const LeaseCase& c = GetParam();
  // An answer is ready even for the refused cases, so a start that wrongly opened the picker would
  // go on and be noticed.
  control.app().fake_dialogs().queue_folder(path_of(project));
  shell::Answer answer = control.call("desktop_control_start", Json::parse(c.args));
  if (!c.lease) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), shell::Record(c.refusal));
    EXPECT_TRUE(control.app().fake_dialogs().picker_titles().empty());
    EXPECT_EQ(control.log->made.load(), 0);
    return;
  }
  ASSERT_TRUE(answer.has_value()) << answer.error().dump();
  const shell::Record& status = *answer;
  // The times are in milliseconds: a lease of 600 must give a difference of 600000.
  EXPECT_EQ(status["expiresAtMs"].get<std::uint64_t>() - status["startedAtMs"].get<std::uint64_t>(), *c.lease * 1000);
  // The manual clock has not moved since the start, so the whole lease is still left.
  EXPECT_EQ(status["remainingSeconds"], *c.lease);
}

// Both bounds are inclusive, hence the pairs 59 and 60, 900 and 901. The huge value is the largest
// 64-bit unsigned number: it is read without error and then fails the range check. The negative
// and fractional values fail earlier, while the arguments are read, and so get another sentence.
INSTANTIATE_TEST_SUITE_P(
    Leases, LeaseTest,
    ::testing::Values(
        LeaseCase{"Absent", "{}", 600, nullptr}, LeaseCase{"Null", R"({"leaseSeconds":null})", 600, nullptr},
        LeaseCase{"Zero", R"({"leaseSeconds":0})", std::nullopt, kLeaseRefusal},
        LeaseCase{"JustShort", R"({"leaseSeconds":59})", std::nullopt, kLeaseRefusal},
        LeaseCase{"Shortest", R"({"leaseSeconds":60})", 60, nullptr},
        LeaseCase{"Longest", R"({"leaseSeconds":900})", 900, nullptr},
        LeaseCase{"JustLong", R"({"leaseSeconds":901})", std::nullopt, kLeaseRefusal},
        LeaseCase{"Huge", R"({"leaseSeconds":18446744073709551615})", std::nullopt, kLeaseRefusal},
        LeaseCase{"Negative", R"({"leaseSeconds":-1})", std::nullopt,
                  "invalid args `leaseSeconds` for command `desktop_control_start`: invalid value: integer `-1`, "
                  "expected u64"},
        LeaseCase{"Fraction", R"({"leaseSeconds":60.5})", std::nullopt,
                  "invalid args `leaseSeconds` for command `desktop_control_start`: invalid type: floating "
                  "point `60.5`, expected u64"}),
    [](const auto& p) { return std::string(p.param.name); });

// The title, the event name and the status values are literals, so a changed constant shows up
// here as a failure.
TEST_F(SessionTest, AStartShowsThePickerRecordsTheSessionAndSendsTheEvent) {
  shell::Answer answer = start();
  ASSERT_TRUE(answer.has_value()) << answer.error().dump();
  EXPECT_EQ(control.app().fake_dialogs().picker_titles(),
            std::vector<std::string>{"Choose the one project Corvel may work in"});
  const shell::Record& status = *answer;
  EXPECT_EQ(status["phase"], "ready");
  EXPECT_EQ(status["projectRoot"], project.string());
  EXPECT_EQ(status["keepAwakeActive"], true);
  EXPECT_EQ(status["keepAwakeBackend"], "Windows execution-state assertion");
  auto events = control.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "corvel://desktop-control-status");
  // The window's event and the command's answer must carry the same status.
  EXPECT_EQ(events[0].payload, status);
  EXPECT_EQ(control.log->held(), 1);

  // A second start is refused before its picker opens.
  shell::Answer again = start();
  EXPECT_EQ(again.error(), shell::Record(texts::kSessionAlreadyActive));
  // Still one title: the refused start added none.
  EXPECT_EQ(control.app().fake_dialogs().picker_titles().size(), 1u);
}

TEST_F(SessionTest, StopEndsTheKeepAwakeThreadBeforeItAnswers) {
  ASSERT_TRUE(start().has_value());
  shell::Answer stopped = control.call("desktop_control_stop");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["phase"], "stopped");
  EXPECT_EQ((*stopped)["message"], "Desktop control was stopped by you.");
  // Read without any waiting, so these counts hold just because the stop command waits for the
  // keep-awake thread to finish.
  EXPECT_EQ(control.log->released.load(), 1);
  EXPECT_EQ(control.log->destroyed.load(), 1);  // the backend is destroyed last on its thread
  EXPECT_EQ(status_events(), 2);

  // A new start gets a new id; the old watcher ends at its next check without touching it.
  shell::Answer restarted = start();
  ASSERT_TRUE(restarted.has_value());
  // The predicate is always false, so the count of pauses alone ends this wait. Moving the clock
  // earlier could miss a watcher that has not begun its pause.
  control.clock->wait_for_pauses(2, [] { return false; });  // both watchers are paused
  // One watcher interval: the old watcher wakes, finds another session id and returns, taking the
  // count from 2 to 1. The new one finds its lease still running and pauses again.
  control.clock->advance(250ms);
  while (control.manager->running_watchers() > 1) std::this_thread::yield();
  EXPECT_TRUE(control.manager->status().active);
}

// The stopped phase stays for later status calls, and each of the two commands sends one event.
TEST_F(SessionTest, StopWithoutASessionAnswersStoppedAndSendsTheEvent) {
  shell::Answer stopped = control.call("desktop_control_stop");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["phase"], "stopped");
  EXPECT_EQ(status_events(), 1);
  shell::Answer status = control.call("desktop_control_status");
  EXPECT_EQ((*status)["phase"], "stopped");
  EXPECT_EQ(status_events(), 2);
}

// At 59.00 s one whole second is left and the watcher goes on; at 59.25 s the remaining 0.75 s
// counts as 0 and it ends the session. That is check 237 of 250 ms each.
TEST_F(SessionTest, TheWatcherEndsASixtySecondLeaseAtItsFirstCheckAfterFiftyNineSeconds) {
  ASSERT_TRUE(start(Json::parse(R"({"leaseSeconds":60})")).has_value());
  // Drops the event of the start, so that the single event counted below is the expiry.
  control.app().clear_events();
  // Step the watcher one check at a time; each step is one pause of 250 ms.
  auto ended = [&] { return !control.manager->status().active; };
  control.clock->wait_for_pauses(1, ended);
  while (!ended()) {
    // Read before the clock moves. Read afterwards, the number might already include the watcher's
    // next pause, and the wait would then hang for one more that needs another advance.
    std::uint64_t pauses = control.clock->pauses_begun();
    control.clock->advance(250ms);
    // The watcher has made its check once it pauses again or has ended the session.
    control.clock->wait_for_pauses(pauses + 1, ended);
  }
  EXPECT_EQ(control.clock->elapsed(), 59250ms);
  while (control.manager->running_watchers() > 0) std::this_thread::yield();  // it emits, then ends
  auto events = control.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["phase"], "expired");
  EXPECT_EQ(events[0].payload["message"], "Desktop control expired and was stopped.");
  // Ending by expiry releases the keep-awake request just as a stop does.
  EXPECT_EQ(control.log->held(), 0);
}

TEST(SessionExpiry, AStatusCallAfterTheDeadlineEndsTheSessionAndTheWatcherThenEndsQuietly) {
  TempTree tree;
  // A watcher that checks only once an hour, so that the status call comes first.
  ControlApp control({}, std::chrono::milliseconds(3'600'000));
  control.app().fake_dialogs().queue_folder(path_of(tree.folder("p")));
  shell::Answer started = control.call("desktop_control_start", Json::parse(R"({"leaseSeconds":60})"));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  control.clock->wait_for_pauses(1, [] { return false; });  // the watcher's first pause has begun
  // One second of the lease is left, so the status call still finds the session ready.
  control.clock->advance(59s);
  EXPECT_EQ((*control.call("desktop_control_status"))["phase"], "ready");
  // Now exactly at the deadline of 60 s, with the watcher still in its first pause; the status
  // command has to end the session itself.
  control.clock->advance(1s);
  shell::Answer status = control.call("desktop_control_status");
  EXPECT_EQ((*status)["phase"], "expired");
  EXPECT_EQ((*status)["message"], "Desktop control expired and was stopped.");
  EXPECT_EQ((*status)["active"], false);
  EXPECT_EQ(control.log->held(), 0);
  // Cleared so that the empty list below speaks for the watcher alone.
  control.app().clear_events();
  // Completes the watcher's hour-long pause. It finds the session already ended and must return
  // without a second expiry event.
  control.clock->advance(1h);
  while (control.manager->running_watchers() > 0) std::this_thread::yield();
  EXPECT_TRUE(control.events().empty());
  EXPECT_EQ(control.manager->status().phase, "expired");
}

// The two failing modes, a refusal and a thread that dies, must look the same to the caller.
TEST_F(SessionTest, ARefusedKeepAwakeRecordsNoSession) {
  for (BackendMode mode : {BackendMode::refuse, BackendMode::die}) {
    control.log->mode = mode;
    shell::Answer answer = start();
    EXPECT_EQ(answer.error(), shell::Record("Windows did not grant a keep-awake assertion."));
    EXPECT_FALSE(control.manager->status().active);
  }
  // One backend for each of the two modes; the counters run on through the loop.
  EXPECT_EQ(control.log->destroyed.load(), 2);  // both threads ended before the refusal
  EXPECT_TRUE(control.events().empty());
  // The watcher is started after the session is recorded, so a refused start must leave none
  // behind.
  EXPECT_EQ(control.manager->running_watchers(), 0);
}

TEST(SessionKeepAwake, ALateGrantIsWithdrawnAtOnce) {
  TempTree tree;
  auto log = std::make_shared<testing::BackendLog>();
  log->mode = BackendMode::late;
  // The grant comes 150 ms after the request while the starter waits 20 ms, so the starter has
  // given up long before it arrives.
  log->late_by = 150ms;
  auto grant = start_keep_awake(testing::double_backend(log), 20ms);
  EXPECT_EQ(grant.error(), "Windows did not grant a keep-awake assertion.");
  // The starter waited for the thread, which found the stop message waiting.
  EXPECT_EQ(log->granted.load(), 1);
  EXPECT_EQ(log->released.load(), 1);
  EXPECT_EQ(log->destroyed.load(), 1);
}

TEST(SessionKeepAwake, AGuardReleasesOnceAndAMovedGuardHoldsNothing) {
  auto log = std::make_shared<testing::BackendLog>();
  // The 2 s are an upper limit for the wait, not a delay.
  auto grant = start_keep_awake(testing::double_backend(log), 2s);
  ASSERT_TRUE(grant.has_value());
  KeepAwakeGuard moved = std::move(grant->guard);
  grant->guard.release();  // the moved-from guard holds nothing
  // Still zero: releasing the moved-from guard must not end the request that `moved` now owns.
  EXPECT_EQ(log->released.load(), 0);
  moved.release();
  // The second call has nothing left to release, so the count below stays at one.
  moved.release();
  EXPECT_EQ(log->released.load(), 1);
  EXPECT_EQ(log->destroyed.load(), 1);
}

TEST_F(SessionTest, ACancelledPickerSendsNoEvent) {
  shell::Answer answer = control.call("desktop_control_start");  // nothing queued: the user cancels
  EXPECT_EQ(answer.error(), shell::Record("No project folder was selected."));
  EXPECT_TRUE(control.events().empty());
  // The picker comes before the keep-awake request, so a cancel leaves no backend made.
  EXPECT_EQ(control.log->made.load(), 0);
  // The phase is still "idle", not "stopped", because no session was started or ended.
  EXPECT_EQ(control.manager->status().phase, "idle");
}

// One picker answer and what the start makes of it.
struct PickedCase {
  const char* name;
  PickedFolder::Form form;
  std::string text;     // "{project}" stands for the project folder
  const char* refusal;  // nothing: accepted
};

void PrintTo(const PickedCase& c, std::ostream* os) { *os << c.name; }

class PickedTest : public SessionTest, public ::testing::WithParamInterface<PickedCase> {};

TEST_P(PickedTest, ThePickersAnswerBecomesALocalPath) {
  const PickedCase& c = GetParam();
  std::string text = c.text;
  // The folder is known once the fixture is built, later than the parameter values, so it is put
  // in here; 9 is the length of "{project}".
  if (auto at = text.find("{project}"); at != std::string::npos) text.replace(at, 9, project.string());
  control.app().fake_dialogs().queue_folder(PickedFolder{c.form, text});
  shell::Answer answer = control.call("desktop_control_start");
  if (c.refusal) {
    EXPECT_EQ(answer.error(), shell::Record(c.refusal));
    EXPECT_EQ(control.log->made.load(), 0);
  } else {
    ASSERT_TRUE(answer.has_value()) << answer.error().dump();
    // The recorded root is the same for each accepted form, since the folder is made canonical:
    // "/%2E" decodes to "/." and disappears.
    EXPECT_EQ((*answer)["projectRoot"], project.string());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PickedTest,
    ::testing::Values(
        PickedCase{"Path", PickedFolder::Form::path, "{project}", nullptr},
        PickedCase{"FileUrl", PickedFolder::Form::url, "file://{project}", nullptr},
        PickedCase{"LocalhostUrl", PickedFolder::Form::url, "FILE://LocalHost{project}", nullptr},
        PickedCase{"PercentEncoded", PickedFolder::Form::url, "file://{project}/%2E", nullptr},
        PickedCase{"OtherHost", PickedFolder::Form::url, "file://server/share/x", texts::kNotLocalFolder},
        PickedCase{"WebUrl", PickedFolder::Form::url, "https://example.com/x", texts::kNotLocalFolder},
        PickedCase{"NulInPath", PickedFolder::Form::path, std::string("{project}\0x", 11), texts::kFolderUnavailable},
        PickedCase{"NulInUrl", PickedFolder::Form::url, "file://{project}%00x", texts::kFolderUnavailable}),
    [](const auto& p) { return std::string(p.param.name); });

// A picker that blocks until the test lets it answer, to race two starts.
class GatedDialogs final : public shell::Dialogs {
 public:
  bool ask_ok_cancel(const std::string&, const std::string&, const std::shared_ptr<shell::DialogCloser>&) override {
    return false;
  }
  // Each picker takes a number, the first 0 and the next 1, and leaves once `released_` is above
  // it. One release gives 1, which frees picker 0 but not picker 1, so pickers answer in the order
  // they opened.
  std::optional<PickedFolder> pick_folder(const std::string&) override {
    std::unique_lock lock(mutex_);
    int me = waiting_++;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > me; });
    return folder_;
  }
  // `waiting_` counts the pickers opened so far and does not go down, so waiting for 2 holds even
  // after the first has answered.
  void wait_for(int pickers) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= pickers; });
  }
  void release_one() {
    std::lock_guard lock(mutex_);
    ++released_;
    // Pickers and the test wait on the same condition variable, so all are woken and each checks
    // its own condition.
    changed_.notify_all();
  }
  // Set before the threads start, so the test writes it without the mutex.
  PickedFolder folder_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_{0};
  int released_{0};
};

TEST_F(SessionTest, TheLosingStartOfARaceReleasesItsOwnRequest) {
  GatedDialogs gated;
  gated.folder_ = path_of(project);
  control.use_dialogs(&gated);
  std::promise<shell::Answer> first_answer, second_answer;
  std::thread first([&] { first_answer.set_value(control.call("desktop_control_start")); });
  // Makes sure the first start holds number 0 before the second begins, which decides who is
  // released first.
  gated.wait_for(1);
  std::thread second([&] { second_answer.set_value(control.call("desktop_control_start")); });
  gated.wait_for(2);  // both pickers are open: both starts passed the active check
  gated.release_one();
  // Taking the first answer before the second release makes the winner certain: its session is
  // recorded before the other start leaves its picker.
  shell::Answer won = first_answer.get_future().get();
  gated.release_one();
  shell::Answer lost = second_answer.get_future().get();
  first.join();
  second.join();
  ASSERT_TRUE(runtime::testing::wait_for_tasks());  // the pickers' jobs used `gated`
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ(lost.error(), shell::Record(texts::kSessionAlreadyActive));
  // Both starts got their keep-awake request, as it is made before the session is recorded. The
  // loser's guard then gave its own back, which leaves one held.
  EXPECT_EQ(control.log->granted.load(), 2);
  EXPECT_EQ(control.log->held(), 1);  // the winner keeps its request
  EXPECT_EQ(control.manager->status().session_id, (*won)["sessionId"].get<std::string>());
  // The refused start sends no event.
  EXPECT_EQ(status_events(), 1);
}

// Its exception is thrown inside the pool job and must reach the command as a failed job, not as a
// crash or a cancel.
class BrokenPicker final : public shell::Dialogs {
 public:
  bool ask_ok_cancel(const std::string&, const std::string&, const std::shared_ptr<shell::DialogCloser>&) override {
    return false;
  }
  std::optional<PickedFolder> pick_folder(const std::string&) override { throw std::runtime_error("no display"); }
};

TEST_F(SessionTest, APickerThatFailsIsReportedWithTheFixedSentence) {
  BrokenPicker broken;
  control.use_dialogs(&broken);
  EXPECT_EQ(control.call("desktop_control_start").error(),
            shell::Record("Corvel could not open the project folder picker."));
  ASSERT_TRUE(runtime::testing::wait_for_tasks());  // the picker's job used `broken`
  EXPECT_TRUE(control.events().empty());
  EXPECT_EQ(control.log->made.load(), 0);
}

TEST_F(SessionTest, AFolderThatVanishesBeforeTheCheckIsUnavailable) {
  // This folder was never created, which looks to the check just like one deleted after it was
  // picked.
  control.app().fake_dialogs().queue_folder(path_of(tree.root() / "gone"));
  EXPECT_EQ(control.call("desktop_control_start").error(), shell::Record(texts::kFolderUnavailable));
  EXPECT_FALSE(control.manager->status().active);
}

TEST_F(SessionTest, AFolderNameThatIsNotUtf8IsShownDecoded) {
  // The single byte E9 is not valid UTF-8 on its own. The answer shows the replacement character
  // U+FFFD in its place, the three bytes EF BF BD.
  auto odd = tree.folder("home/user/caf\xe9");
  control.app().fake_dialogs().queue_folder(path_of(odd));
  shell::Answer answer = control.call("desktop_control_start");
  ASSERT_TRUE(answer.has_value()) << answer.error().dump();
  EXPECT_EQ((*answer)["projectRoot"], (tree.root() / "home/user/caf\xEF\xBF\xBD").string());
  // Writing the payload as JSON text must succeed, so the raw byte may not reach the event either;
  // `at(0)` also throws if no event was sent.
  EXPECT_NO_THROW((void)control.events().at(0).payload.dump());
}

}  // namespace
}  // namespace corvel::control
