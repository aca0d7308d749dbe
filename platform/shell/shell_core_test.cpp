// The shell core behind a fake backend: a page address the test sets, scripts it records, and a
// "GUI thread" that is the test's own thread draining what other threads posted.
#include "shell/shell_core.hpp"

#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/testing/tasks.hpp"
#include "shell/args.hpp"
#include "shell/asset_serving.hpp"
#include "shell/permissions.hpp"

namespace corvel::shell {
namespace {

// The core calls the three private overrides through its base class, while tests set `address`,
// read `scripts` and drain the queue directly. Only the queue has a lock, because posting is the
// one thing another thread does here.
class FakeWindow : public ShellCore {
 public:
  using ShellCore::ShellCore;

  // Starts on a page of the asset origin, so calls get through unless a test changes it. `nullopt`
  // stands for a window that has no page address.
  std::optional<std::string> address{"corvel://localhost/app.html"};
  std::vector<std::string> scripts;

  // Runs what other threads posted, as the GUI loop would.
  void run_posted() {
    for (;;) {
      // Each function is taken out under the lock but run after the lock is released. Run inside
      // the block, a function that posts again would lock the same non-recursive mutex and hang.
      // The queue is looked at afresh on each round, so work posted meanwhile runs too.
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }

 private:
  std::optional<std::string> page_address() const override { return address; }
  // Takes no lock, so it has to run on the test's own thread, the one that also reads `scripts`.
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  void post_to_gui(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

struct Answered {
  std::string command;
  Answer answer;
};

class ShellCoreTest : public ::testing::Test {
 protected:
  // Builds a window whose allow-list holds just event:listen, event:unlisten and app:version. The
  // refusals expected for app:name and event:other rest on their absence here, so adding an entry
  // can change what the routing test should see.
  std::shared_ptr<FakeWindow> make(CommandHandler handler, std::string link_command = {}) {
    AppContext context;
    context.identifier = "app.test";
    context.package.name = "Corvel";
    context.package.version = "0.5.0";
    WindowSettings window;
    window.label = "main";
    window.url = "app.html";
    context.windows.push_back(window);
    for (const char* name : {"listen", "unlisten"}) context.allowed_commands.push_back({"event", name});
    context.allowed_commands.push_back({"app", "version"});
    Builder builder;
    builder.invoke_handler(std::move(handler));
    // With the default empty name no link command is set at all, which is the case
    // OpenLinkGoesToTheLinkCommand checks first.
    if (!link_command.empty()) builder.link_command(std::move(link_command));
    return std::make_shared<FakeWindow>(std::move(context), builder);
  }

  // One call as the page posts it; the answer if it came at once.
  static std::optional<Answered> call(ShellCore& core, const std::string& cmd, const Json& args = Json::object(),
                                      const std::string& origin = "corvel://localhost") {
    // The origin travels inside the posted text, apart from the window's page address, so a test
    // can make one of them wrong while the other stays right.
    return post(core, Json{{"cmd", cmd}, {"args", args}, {"origin", origin}}.dump());
  }
  static std::optional<Answered> post(ShellCore& core, const std::string& text) {
    std::optional<Answered> got;
    // The callback writes to a local of this function, so it may only run before `handle_call`
    // returns. A handler that answers later from a task must not be tested through here;
    // CallsOfAPageThatIsGoneStopWaiting uses promises for that reason.
    core.handle_call(text, [&got](const std::string& command, Answer answer) { got = Answered{command, answer}; });
    return got;
  }
};

Answer rejected(std::string_view text) { return tl::unexpected(Record(std::string(text))); }

// How an answer reads, so that a failure shows it.
std::string shown(const Answer& answer) {
  // The prefix keeps a value and a rejection with the same text apart: `value "x"` never equals
  // `rejection "x"`.
  return answer ? "value " + answer->dump() : "rejection " + answer.error().dump();
}

TEST_F(ShellCoreTest, RoutesEachCallToItsAnswer) {
  auto core = make([](Invocation& call, App&) {
    // Returning false leaves the call unanswered for the core to deal with, which then rejects it
    // as command not found. The "nothing" case goes this way.
    if (call.command() != "greet") return false;
    call.resolve(Record("hello"));
    return true;
  });
  // Registered by its bare name but called as "test:ping"; the family is part of the call only.
  core->add_test_command("ping", [](Invocation& call) { call.resolve(Record("pong")); });
  struct Case {
    std::string what, cmd;
    std::string origin;
    Answer expected;
  };
  const std::string kLocal(kAssetOrigin);
  // Program and test commands are answered without being on the allow-list, while a shell command
  // needs an entry there. "event:other" expects the allow-list's refusal and not
  // command-not-found, so the wording of the rejection matters as well as the fact of it.
  const std::vector<Case> cases = {
      {"a program command", "greet", kLocal, Record("hello")},
      {"one the handler does not take", "nothing", kLocal, rejected(command_not_found("nothing"))},
      {"a shell command on the allow-list", "app:version", kLocal, Record("0.5.0")},
      {"a shell command off the allow-list", "app:name", kLocal, rejected(not_allowed("app:name"))},
      {"a plug-in command nobody implements", "event:other", kLocal, rejected(not_allowed("event:other"))},
      {"a test command", "test:ping", kLocal, Record("pong")},
      {"an unknown test command", "test:none", kLocal, rejected(command_not_found("test:none"))},
      {"a frame of another origin", "greet", "null", rejected(kNotLocalContent)},
  };
  for (const auto& c : cases) {
    auto got = call(*core, c.cmd, Json::object(), c.origin);
    // Has to be an ASSERT, since the lines after it read through `got`.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->command, c.cmd) << c.what;
    EXPECT_EQ(shown(got->answer), shown(c.expected)) << c.what;
  }
  // Text that does not parse still gets an answer. Only the answer is compared, as no command name
  // can be read from such text.
  auto malformed = post(*core, "{not json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(shown(malformed->answer), shown(rejected(kMalformedCall)));
}

TEST_F(ShellCoreTest, AnswersOnlyThePagesOfTheAssetOrigin) {
  auto core = make([](Invocation& call, App&) {
    call.resolve(Record(true));
    return true;
  });
  // No address, another host, a host that merely begins with the right name, and the bare origin
  // with no path after it. The third would pass a plain prefix comparison. Each call still carries
  // the right origin in its text, so the refusal comes from the page address alone.
  for (std::optional<std::string> address :
       std::vector<std::optional<std::string>>{std::nullopt, "https://example.com/app.html",
                                               "corvel://localhostx/app.html", "corvel://localhost"}) {
    core->address = address;
    auto got = call(*core, "greet");
    ASSERT_TRUE(got);
    EXPECT_EQ(shown(got->answer), shown(rejected(kNotLocalContent))) << address.value_or("(none)");
  }
  // The same core accepts calls again once the address is right, so a refusal leaves nothing
  // behind and the address is looked up anew for each call.
  core->address = "corvel://localhost/desktop-support.html";
  EXPECT_EQ(shown(call(*core, "greet")->answer), "value true");
}

TEST_F(ShellCoreTest, EventsReachTheListenersOfThePageOnScreen) {
  auto core = make(nullptr);
  // The answer to event:listen is the listener's id. It turns up again in the delivered script and
  // is what event:unlisten takes as `handler`.
  auto first = call(*core, "event:listen", {{"event", "status"}})->answer.value();
  auto second = call(*core, "event:listen", {{"event", "status"}})->answer.value();
  call(*core, "event:listen", {{"event", "other"}});
  core->emit("status", Record{{"on", true}});
  // An event without listeners produces no script, so one script is expected below although two
  // events were emitted.
  core->emit("nobody", Record(1));
  EXPECT_TRUE(core->scripts.empty());  // delivered on the GUI thread only
  core->run_posted();
  ASSERT_EQ(core->scripts.size(), 1u);
  // A single script serves both listeners of the event, with their ids listed in the order they
  // registered. The listener of "other" must not appear in the list.
  EXPECT_NE(core->scripts[0].find(R"({event: "status", id: 1, payload: {"on":true}}, [)" + first.dump() + "," +
                                  second.dump() + "]"),
            std::string::npos)
      << core->scripts[0];

  EXPECT_EQ(shown(call(*core, "event:unlisten", {{"event", "status"}, {"handler", first}})->answer), "value null");
  core->emit("status", Record(2));
  core->run_posted();
  ASSERT_EQ(core->scripts.size(), 2u);
  // The opening bracket stands directly before the second id, so the match fails if the removed
  // listener is still listed ahead of it.
  EXPECT_NE(core->scripts[1].find("payload: 2}, [" + second.dump() + "]"), std::string::npos) << core->scripts[1];

  // A listen call without an event name is rejected, not left without an answer.
  auto missing = call(*core, "event:listen", Json::object());
  EXPECT_FALSE(missing->answer.has_value());

  // Ending the page drops its listeners, so the third event adds nothing to the two scripts
  // already there.
  core->end_page();
  core->emit("status", Record(3));
  core->run_posted();
  EXPECT_EQ(core->scripts.size(), 2u);
}

// Any thread may emit while the GUI thread routes calls and delivers.
TEST_F(ShellCoreTest, EmitFromManyThreads) {
  auto core = make(nullptr);
  call(*core, "event:listen", {{"event", "tick"}});
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&core] {
      for (int i = 0; i < kEach; ++i) core->emit("tick", Record(i));
    });
  }
  // Registers listeners and delivers while the threads emit, so the listener table and the queue
  // are used from several threads at once. Nothing emits "other", so these twenty listeners add no
  // scripts to the count.
  for (int i = 0; i < 20; ++i) {
    call(*core, "event:listen", {{"event", "other"}});
    core->run_posted();
  }
  // Joining comes before the last drain: once the threads have ended, every event is posted and
  // one more pass delivers the rest. In all 8 * 50 = 400 scripts are due, one per event.
  for (auto& thread : threads) thread.join();
  core->run_posted();
  EXPECT_EQ(core->scripts.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The work a call starts belongs to its page: once the page is gone, a call still waiting for a
// lock gives up, and one of the next page waits as long as it takes.
TEST_F(ShellCoreTest, CallsOfAPageThatIsGoneStopWaiting) {
  runtime::Turn server;
  std::promise<void> waiting;
  auto core = make([&server, &waiting](Invocation& call, App&) {
    // The call is moved into shared ownership so that the task can still answer it after the
    // handler has returned.
    auto owned = std::make_shared<Invocation>(std::move(call));
    auto started = runtime::spawn_command_task([owned, &server, &waiting] {
      // Signalled for "slow" only, because a promise can be fulfilled once and the "next" call
      // runs the same code.
      if (owned->command() == "slow") waiting.set_value();
      // Yields either the lock or a reason for giving up. The reason becomes the rejection, which
      // is how the old page's call ends with `kCallerGone`.
      auto lock = runtime::lock_for_caller(server);
      owned->answer(lock ? Answer(Record("ran")) : Answer(tl::unexpected(Record(lock.error()))));
    });
    EXPECT_TRUE(started);
    return true;
  });
  // Held by the test until the old page's call has been answered, so neither task can get the turn
  // before then.
  std::unique_lock busy(server);
  std::promise<Answer> old_page, new_page;
  core->handle_call(Json{{"cmd", "slow"}, {"args", Json::object()}, {"origin", "corvel://localhost"}}.dump(),
                    [&](const std::string&, Answer answer) { old_page.set_value(answer); });
  // Makes sure the task has started before its page ends. It may not have reached the lock yet,
  // but the turn is taken either way.
  waiting.get_future().get();
  core->end_page();
  // The turn is still held here, so this answer can only come from the task giving up.
  EXPECT_EQ(shown(old_page.get_future().get()), shown(rejected(runtime::kCallerGone)));
  // Posted after `end_page`, so it belongs to the next page and must outlast the wait until `busy`
  // is released.
  core->handle_call(Json{{"cmd", "next"}, {"args", Json::object()}, {"origin", "corvel://localhost"}}.dump(),
                    [&](const std::string&, Answer answer) { new_page.set_value(answer); });
  busy.unlock();
  EXPECT_EQ(shown(new_page.get_future().get()), "value \"ran\"");
  // The task that answered still gives the turn back (on this stack) after its answer.
  EXPECT_TRUE(runtime::testing::wait_for_tasks());
}

TEST_F(ShellCoreTest, OpenLinkGoesToTheLinkCommand) {
  std::vector<Json> opened;
  auto handler = [&opened](Invocation& call, App&) {
    if (call.command() != "open_link") return false;
    opened.push_back(std::get<Json>(call.payload()));
    call.resolve(Record(nullptr));
    return true;
  };
  // The handler would take "open_link", but with no link command configured the link must not
  // reach it.
  auto without = make(handler);
  EXPECT_FALSE(without->opens_links());
  without->open_link("https://example.com/");
  EXPECT_TRUE(opened.empty());

  auto core = make(handler, "open_link");
  EXPECT_TRUE(core->opens_links());
  core->open_link("https://example.com/a?b");
  ASSERT_EQ(opened.size(), 1u);
  // The address arrives as the `url` argument of an ordinary call, with its query unchanged.
  EXPECT_EQ(opened[0], (Json{{"url", "https://example.com/a?b"}}));
}

}  // namespace
}  // namespace corvel::shell
