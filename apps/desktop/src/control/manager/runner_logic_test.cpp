// The runner's logic against a scripted child and scripted pipes: output caps, the re-check,
// the refusals before and after the start, time limit and lease, stop, and the bounded wait for
// output after the exit.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "control/manager/runner.hpp"
#include "control/manager/testing/test_host.hpp"
#include "control/rules/action_texts.hpp"
#include "shell/testing/fake_app.hpp"

namespace corvel::control {
namespace {

using namespace std::chrono_literals;
using corvel::control::testing::TestHost;
namespace t = action_texts;
namespace fs = std::filesystem;

// Drives run_approved_terminal and read_pipe_output with a child and two pipes that follow
// scripts, so no real process starts. The fixture's start function records the launch and wraps
// the shared scripts in fresh child and pipe objects. A test fills the scripts, calls run, then
// checks the result, the app's events and the kill and reap counts. The scripts are shared because
// the test still needs them after the runner has taken those objects. Plain script fields must be
// set before run; only the atomics and the mutex-guarded released flag are built to change during
// it.
struct ChildScript {
  std::atomic<bool> exited{false};
  std::atomic<int> exit_code{0};
  std::atomic<int> kills{0};
  std::atomic<int> reaps{0};
  std::optional<std::string> poll_failure;
};

class ScriptedChild final : public ChildControl {
 public:
  explicit ScriptedChild(std::shared_ptr<ChildScript> script) : script_(std::move(script)) {}
  tl::expected<std::optional<int>, std::string> try_wait() override {
    // The failure is tested before the exit flag, so a script with both set still fails, and it
    // does so on each poll.
    if (script_->poll_failure) return tl::unexpected(*script_->poll_failure);
    if (script_->exited) return std::optional<int>(script_->exit_code.load());
    return std::optional<int>();
  }
  void kill_tree() override {
    ++script_->kills;
    // The code is stored before the flag because try_wait reads them the other way round: a poll
    // that sees the child as exited then also sees 137, not the code the script held before.
    script_->exit_code = 137;
    script_->exited = true;
  }
  void reap() override { ++script_->reaps; }

 private:
  std::shared_ptr<ChildScript> script_;
};

// Gives its bytes in reads of at most 5000, then the end; or holds the pipe open until released.
struct PipeScript {
  std::string bytes;
  // Wins over hold_open when both are set, since read tests it first. The scripted bytes are still
  // delivered before the failure.
  bool fail_after_bytes = false;
  bool hold_open = false;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  // The flag changes under the mutex so that a reader between its check and its wait cannot miss
  // the wake-up. It stays set, so a read that comes later does not block either.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
};

class ScriptedPipe final : public OutputPipe {
 public:
  explicit ScriptedPipe(std::shared_ptr<PipeScript> script) : script_(std::move(script)) {}
  tl::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    if (offset_ < script_->bytes.size()) {
      // With a buffer of 8192, 40000 bytes arrive as eight reads of 5000. Six reads give 30000 and
      // the seventh 35000, so the 32768 cap falls inside a read and the reader has to keep only
      // part of it.
      std::size_t n = std::min({buffer.size(), script_->bytes.size() - offset_, std::size_t{5000}});
      std::copy_n(script_->bytes.data() + offset_, n, buffer.data());
      offset_ += n;
      return n;
    }
    if (script_->fail_after_bytes) return tl::unexpected(std::string("read failed"));
    if (script_->hold_open) {
      std::unique_lock lock(script_->mutex);
      // Waits without a limit of its own, so a test that holds a pipe open relies on release being
      // called to let the reader thread finish.
      script_->released_cv.wait(lock, [&] { return script_->released; });
    }
    return std::size_t{0};
  }

 private:
  std::shared_ptr<PipeScript> script_;
  // Kept in the pipe and not in the script, so each new pipe over the same script starts again at
  // the first byte.
  std::size_t offset_ = 0;
};

PipeOutput read_all(std::shared_ptr<PipeScript> script) {
  ScriptedPipe pipe(std::move(script));
  return read_pipe_output(pipe);
}

TEST(PipeReader, KeepsTheFirst32768BytesAndDrainsTheRest) {
  auto script = std::make_shared<PipeScript>();
  script->bytes = std::string(40000, 'x');
  auto output = read_all(script);
  EXPECT_EQ(output.bytes.size(), 32768u);
  EXPECT_TRUE(output.truncated);

  // The boundary case: exactly 32768 bytes fill the cap without losing any, so truncation must
  // depend on a dropped byte and not on a full buffer.
  auto exact = std::make_shared<PipeScript>();
  exact->bytes = std::string(32768, 'y');
  output = read_all(exact);
  EXPECT_EQ(output.bytes.size(), 32768u);
  EXPECT_FALSE(output.truncated);

  auto failing = std::make_shared<PipeScript>();
  failing->bytes = "partial";
  failing->fail_after_bytes = true;
  output = read_all(failing);
  EXPECT_EQ(output.bytes, "partial");
  EXPECT_FALSE(output.truncated) << "a read error is not a truncation";
}

TEST(InspectionEnvironment, IsExactlyTheFixedList) {
  // With no system root given, kDefaultSystemRoot supplies both the SystemRoot entry and the two
  // PATH folders. The comparison covers the order of the entries too.
  EXPECT_EQ(inspection_environment("/home/u/p", std::nullopt),
            (std::vector<std::string>{"CORVEL_PROJECT_ROOT=/home/u/p", "HOME=/home/u/p", "USERPROFILE=/home/u/p",
                                      "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "SystemRoot=C:\\Windows",
                                      "PATH=C:\\Windows\\System32;C:\\Windows"}));
  // A root that already ends in a backslash gets no second one before System32, and is itself
  // listed unchanged.
  EXPECT_EQ(inspection_search_path("D:\\Win\\"), "D:\\Win\\System32;D:\\Win\\");
  // Each of the two folders is quoted on its own, so the ";" that separates them stays outside the
  // quotes.
  EXPECT_EQ(inspection_search_path("D:\\a;b"), "\"D:\\a;b\\System32\";\"D:\\a;b\"");
  EXPECT_EQ(inspection_search_path("D:\\a\"b"), "");
}

// A project /p with /p/src; `moved` makes the root vanish, `relinked` makes it resolve elsewhere.
class ScriptedPaths final : public PathResolver {
 public:
  // Each path resolves to itself at first. Erasing an entry makes canonicalize give nothing, and
  // changing its value acts as a link that now leads elsewhere.
  std::map<fs::path, fs::path> canonical{{"/p", "/p"}, {"/p/src", "/p/src"}};
  std::optional<fs::path> canonicalize(const fs::path& path) const override {
    auto it = canonical.find(path);
    if (it == canonical.end()) return std::nullopt;
    return it->second;
  }
  // Answers yes for each path, so the refusals in the re-check cases come from canonicalize alone.
  bool is_directory(const fs::path&) const override { return true; }
};

class RunnerLogic : public ::testing::Test {
 protected:
  shell::testing::FakeApp app;
  TestHost host;
  std::shared_ptr<ScriptedPaths> paths = std::make_shared<ScriptedPaths>();
  std::shared_ptr<ChildScript> child = std::make_shared<ChildScript>();
  std::shared_ptr<PipeScript> out = std::make_shared<PipeScript>();
  std::shared_ptr<PipeScript> err = std::make_shared<PipeScript>();
  // Stays empty until the starter is called, which is how the re-check tests prove that nothing
  // was started. It is filled even when start_failure then makes the start fail.
  std::optional<InspectionLaunch> launched;
  std::optional<std::string> start_failure;
  RunnerOptions options;

  void SetUp() override {
    host.start_session("s1", "/p");
    options.paths = paths;
    options.poll_interval = 1ms;
    // Output that comes always arrives within this, however busy the machine; the one case of
    // output that never comes sets a short wait of its own.
    options.collect_wait = 60s;
    options.start = [this](const InspectionLaunch& launch) -> tl::expected<StartedInspection, std::string> {
      launched = launch;
      if (start_failure) return tl::unexpected(*start_failure);
      return StartedInspection{std::make_unique<ScriptedChild>(child), std::make_unique<ScriptedPipe>(out),
                               std::make_unique<ScriptedPipe>(err)};
    };
  }
  // Frees a reader thread that may still be blocked on a held pipe after its run has returned.
  // Releasing a pipe nobody waits on does nothing.
  void TearDown() override {
    out->release();
    err->release();
  }
  ApprovedTerminalAction approved(std::chrono::milliseconds timeout = 1000ms) {
    auto session = host.require_active_session();
    return ApprovedTerminalAction{
        "a1", "s1", session->lease_expires_at, "/p", "/p/src", "rg", {"rg", "--no-config", "--", "x", "."}, timeout};
  }
  tl::expected<TerminalResult, std::string> run(const ApprovedTerminalAction& action) {
    return run_approved_terminal(app, host, action, options);
  }
  // Waits until the run has been registered (its status event shows it running).
  void wait_until_running() {
    // Loops without a limit and has to run on a second thread, because run blocks its caller until
    // the program has ended.
    for (;;) {
      for (const auto& event : app.events()) {
        if (event.payload["phase"] == "running") return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST_F(RunnerLogic, AnExitedProgramGivesItsCodeAndOutput) {
  out->bytes = "src/a.rs:1:x\n";
  err->bytes = "warn\xff\n";
  child->exit_code = 1;
  child->exited = true;
  auto result = run(approved());
  ASSERT_TRUE(result) << result.error();
  // The raw string is split around the replacement character because escapes are not processed
  // inside raw strings. The measured duration is spliced in, as it differs from run to run.
  EXPECT_EQ(result->to_json().dump(), R"({"actionId":"a1","exitCode":1,"stdout":"src/a.rs:1:x\n","stderr":"warn)"
                                      "\uFFFD"
                                      R"(\n","truncated":false,)"
                                      R"("timedOut":false,"cancelled":false,"durationMs":)" +
                                          std::to_string(result->duration_ms) + "}");
  EXPECT_EQ(child->reaps, 1);
  EXPECT_EQ(child->kills, 0);
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->program, "rg");
  EXPECT_EQ(launched->working_directory, "/p/src");
  EXPECT_EQ(launched->environment.front(), "CORVEL_PROJECT_ROOT=/p");
  auto events = app.events();
  // One event announces the running action and one clears it, so a finished run leaves no action
  // shown as active.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["activeActionId"], "a1");
  EXPECT_EQ(events[1].payload["activeActionId"], shell::Record());
}

TEST_F(RunnerLogic, TheTimeLimitKillsTheTree) {
  // The scripted child never exits by itself, so the 137 below can only come from kill_tree.
  auto result = run(approved(100ms));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->cancelled) << "a time-out is not a cancellation";
  EXPECT_EQ(result->exit_code, 137);
  EXPECT_GE(result->duration_ms, 100u);
  EXPECT_EQ(child->kills, 1);
}

TEST_F(RunnerLogic, AnEarlierLeaseEndIsTheDeadline) {
  auto action = approved(30000ms);
  // The lease ends after 50 ms and the command's own limit after 30000 ms. The earlier one counts,
  // and the result reports it as a time-out, not as a cancellation.
  action.lease_expires_at = host.now() + 50ms;
  auto result = run(action);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->timed_out);
  EXPECT_LT(result->duration_ms, 30000u);
}

TEST_F(RunnerLogic, AStopDuringTheRunCancelsIt) {
  std::thread stopper([this] {
    // Ending the session before the run is registered would give the kSessionEndedBeforeStart
    // refusal instead of a cancelled result.
    wait_until_running();
    host.end_session();
  });
  auto result = run(approved(30000ms));
  // Joined before the first ASSERT, because a failing ASSERT leaves the function and destroying a
  // thread that is still joinable terminates the program.
  stopper.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->cancelled);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(child->kills, 1);
}

TEST_F(RunnerLogic, OutputThatDoesNotArriveInTimeIsEmptyAndTruncated) {
  out->bytes = "never delivered";
  out->hold_open = true;  // a descendant keeps the pipe open
  child->exited = true;
  options.collect_wait = 50ms;
  auto result = run(approved());
  ASSERT_TRUE(result) << result.error();
  // The pipe did hand over its bytes, but its reader never reached the end. The result therefore
  // holds nothing from that stream instead of a part of it, and truncated tells the caller so.
  EXPECT_EQ(result->standard_output, "");
  EXPECT_TRUE(result->truncated);
}

TEST_F(RunnerLogic, AFailedExitQuestionEndsTheTreeAndTheRun) {
  child->poll_failure = "No child processes";
  auto result = run(approved());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not monitor the approved command: No child processes");
  EXPECT_EQ(child->kills, 1);
  // Both events are present, so the run had been registered before the poll failed and was cleared
  // again afterwards.
  EXPECT_EQ(app.events().size(), 2u);
}

TEST_F(RunnerLogic, AStartFailureIsReportedWithTheSystemsText) {
  start_failure = "No such file or directory";
  auto result = run(approved());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not start the approved command: No such file or directory");
  EXPECT_TRUE(app.events().empty());
}

TEST_F(RunnerLogic, ARunWhoseSessionEndedBeforeTheStartEndsItsProgram) {
  host.end_session();
  auto result = run(approved());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), t::kSessionEndedBeforeStart);
  // A kill and a reap show that this refusal comes after the start: the program already exists and
  // must be ended, though no event ever announced it.
  EXPECT_EQ(child->kills, 1);
  EXPECT_EQ(child->reaps, 1);
  EXPECT_TRUE(app.events().empty());

  // A new session on the same folder does not take over an approval given under s1; the session id
  // decides, not the project path.
  host.start_session("s2", "/p");
  auto other = approved();
  other.session_id = "s1";
  EXPECT_EQ(run(other).error(), t::kSessionEndedBeforeStart);
}

TEST_F(RunnerLogic, OnlyOneApprovedActionRunsAtATime) {
  auto first_child = std::make_shared<ChildScript>();
  // Fills the single running slot directly in the action table, without a run, so the next
  // registration finds it taken.
  host.with_actions([&](const SessionRef* session, ActionTable& actions, Instant) {
    ASSERT_TRUE(actions.start_running_terminal(
        session, "s1", std::make_shared<RunningTerminalAction>("a0", std::make_unique<ScriptedChild>(first_child))));
  });
  auto result = run(approved());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), t::kAnotherActionRunning);
  // Only the refused run's own child is ended; the action already in the slot must go on
  // untouched.
  EXPECT_EQ(child->kills, 1);
  EXPECT_EQ(first_child->kills, 0);
}

struct RecheckCase {
  std::string name;
  // Applied after SetUp and before the run, so the action still names /p and /p/src as approved
  // while the resolver gives new answers.
  std::function<void(ScriptedPaths&)> change;
  std::string_view refusal;
};

class RunnerRecheck : public RunnerLogic, public ::testing::WithParamInterface<RecheckCase> {};

TEST_P(RunnerRecheck, RefusesBeforeAnythingStarts) {
  GetParam().change(*paths);
  auto result = run(approved());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GetParam().refusal);
  EXPECT_FALSE(launched);
}

// The first two cases break the root and the last two the working folder: in each pair one path no
// longer resolves and one resolves to a different place.
INSTANTIATE_TEST_SUITE_P(
    Project, RunnerRecheck,
    ::testing::Values(
        RecheckCase{"moved_away", [](ScriptedPaths& p) { p.canonical.erase("/p"); }, t::kProjectUnavailable},
        RecheckCase{"relinked", [](ScriptedPaths& p) { p.canonical["/p"] = "/elsewhere"; }, t::kProjectChanged},
        RecheckCase{"folder_gone", [](ScriptedPaths& p) { p.canonical.erase("/p/src"); },
                    t::kWorkingDirectoryUnavailable},
        RecheckCase{"folder_relinked", [](ScriptedPaths& p) { p.canonical["/p/src"] = "/tmp"; }, t::kResolvesOutside}),
    [](const ::testing::TestParamInfo<RecheckCase>& param) { return param.param.name; });

}  // namespace
}  // namespace corvel::control
