#include "lib/dispatch.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "control/manager/manager.hpp"
#include "mcp/registry.hpp"
#include "os/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/tasks.hpp"
#include "runtime/testing/thread_limit.hpp"
#include "shell/args.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/testing/fake_app.hpp"
#include "updates/manager.hpp"

namespace corvel {
namespace {

using shell::Answer;
using shell::Json;
using shell::Record;

class DispatchTest : public runtime::testing::WaitsForTasks {
 protected:
  DispatchTest() {
    app.managed().put(std::make_shared<control::ControlManager>());
    app.managed().put(std::make_shared<mcp::Registry>());
    app.managed().put(std::make_shared<updates::UpdateManager>());
  }

  // Dispatches one call and waits for its answer; nothing when the name was not taken.
  std::optional<Answer> call(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Invocation invocation(name, std::move(args), [promise](Answer a) { promise->set_value(std::move(a)); });
    if (!dispatch_command(invocation, app)) return std::nullopt;
    return future.get();
  }

  shell::testing::FakeApp app;
};

TEST_F(DispatchTest, IsDesktopAnswersTrueWhateverTheArguments) {
  for (const char* args : {"{}", R"({"x":1})", "[]", "null"}) {
    auto answer = call("is_desktop", Json::parse(args));
    ASSERT_TRUE(answer && answer->has_value()) << args;
    EXPECT_EQ(**answer, Record(true));
  }
}

TEST_F(DispatchTest, NamesAreComparedExactly) {
  for (const char* name : {"IS_DESKTOP", "is_desktop ", "is_deskto", "", "mcp_call2"}) {
    EXPECT_FALSE(call(name, Json::object()).has_value()) << name;
  }
}

struct RefusalCase {
  const char* command;
  const char* args;
  const char* expected;
};

class DispatchRefusal : public DispatchTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DispatchRefusal, RefusesBeforeTheBodyRuns) {
  const auto& c = GetParam();
  auto answer = call(c.command, Json::parse(c.args));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error(), Record(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DispatchRefusal,
    ::testing::Values(RefusalCase{"open_external_url", "{}",
                                  "invalid args `url` for command `open_external_url`: command open_external_url "
                                  "missing required key url"},
                      RefusalCase{"open_external_url", R"({"url":7})",
                                  "invalid args `url` for command `open_external_url`: invalid type: integer "
                                  "`7`, expected a string"},
                      RefusalCase{"desktop_control_start", R"({"leaseSeconds":-5})",
                                  "invalid args `leaseSeconds` for command `desktop_control_start`: invalid "
                                  "value: integer `-5`, expected u64"},
                      RefusalCase{"desktop_control_start", R"({"leaseSeconds":"600"})",
                                  "invalid args `leaseSeconds` for command `desktop_control_start`: invalid "
                                  "type: string \"600\", expected u64"},
                      RefusalCase{"desktop_control_run_terminal", R"({"actionId":"a"})",
                                  "invalid args `confirmationToken` for command `desktop_control_run_terminal`: "
                                  "command desktop_control_run_terminal missing required key confirmationToken"},
                      RefusalCase{"desktop_control_run_visual", R"({"confirmationToken":"t"})",
                                  "invalid args `actionId` for command `desktop_control_run_visual`: command "
                                  "desktop_control_run_visual missing required key actionId"},
                      RefusalCase{"mcp_call", R"({"name":"x"})",
                                  "invalid args `args` for command `mcp_call`: command mcp_call missing required "
                                  "key args"},
                      RefusalCase{"mcp_connect", R"({"name":null})",
                                  "invalid args `name` for command `mcp_connect`: invalid type: null, expected a "
                                  "string"},
                      RefusalCase{"desktop_control_prepare_terminal", "{}",
                                  "invalid args `request` for command `desktop_control_prepare_terminal`: "
                                  "command desktop_control_prepare_terminal missing required key request"}));

// Raw message texts as the page posts them, read by the bridge and run by the dispatcher.
struct PostedCase {
  const char* name;
  std::string text;
  const char* expected;  // the rejection
};
void PrintTo(const PostedCase& c, std::ostream* out) { *out << c.name; }

std::string mcp_call_text(const std::string& name, int args_depth) {
  return R"({"cmd":"mcp_call","origin":"corvel://localhost","args":{"name":")" + name + R"(","args":)" +
         std::string(args_depth, '[') + std::string(args_depth, ']') + "}}";
}

const PostedCase kPostedCases[] = {
    // The message and its "args" object are two levels of the limit.
    {"deepest_arguments_run", mcp_call_text("x__echo", shell::kBridgeDepthLimit - 2), "x is not connected."},
    {"one_level_more_is_refused", mcp_call_text("x__echo", shell::kBridgeDepthLimit - 1),
     "The command call is not a valid bridge message."},
    {"a_million_levels_are_refused", mcp_call_text("x__echo", 1'000'000),
     "The command call is not a valid bridge message."},
    {"lone_surrogate_in_a_name_runs", mcp_call_text(R"(\ud83d__echo)", 1), "\xEF\xBF\xBD is not connected."},
};

class PostedMessage : public DispatchTest, public ::testing::WithParamInterface<PostedCase> {};

TEST_P(PostedMessage, IsAnsweredAsTheShellAnswersIt) {
  const auto& c = GetParam();
  auto parsed = shell::parse_bridge_call(c.text);
  Answer answer = tl::unexpected(Record(parsed ? "" : parsed.error()));
  if (parsed) {
    auto dispatched = call(parsed->command, std::get<Json>(std::move(parsed->payload)));
    ASSERT_TRUE(dispatched.has_value());
    answer = std::move(*dispatched);
  }
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), Record(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, PostedMessage, ::testing::ValuesIn(kPostedCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(DispatchTest, BytesPayloadIsRefusedWithItsReason) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::Invocation invocation("mcp_disconnect", std::vector<std::uint8_t>{0x01},
                               [promise](Answer a) { promise->set_value(std::move(a)); });
  ASSERT_TRUE(dispatch_command(invocation, app));
  EXPECT_EQ(future.get().error(), Record("invalid args `name` for command `mcp_disconnect`: command mcp_disconnect "
                                         "expected a value for key name but the IPC call used a bytes payload"));
}

// A task whose worker thread cannot be created (no room left for its stack). The pools are
// process-wide, so this runs in a fresh child process in which no pool thread exists yet.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
TEST_F(DispatchTest, ATaskWhoseWorkerCannotStartIsRejectedAndThePoolStaysAsItWas) {
  GTEST_SKIP() << "the sanitizers' own mappings do not leave an address-space limit to test with";
}
#else
int dispatch_without_a_worker(const std::function<std::optional<Answer>()>& call) {
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
  };
  const Record refusal(
      "invalid args `leaseSeconds` for command `desktop_control_start`: invalid value: "
      "integer `-5`, expected u64");
  runtime::testing::NoRoomForThreads cap;
  if (!cap.active()) return fail("could not cap the address space");

  auto failed = call();
  const auto counts = runtime::detail::worker_pool_counts();
  cap.lift();
  if (!failed || failed->has_value()) return fail("the call was not rejected");
  if (failed->error() != Record(runtime::kWorkerStartFailed + os::describe_errno(EAGAIN))) {
    return fail("rejected with " + failed->error().dump());
  }
  if (counts.threads != 0 || counts.idle != 0 || counts.queued != 0) return fail("the pool changed");

  // With room again the same call runs its task, which refuses the key; the dropped task never runs.
  auto again = call();
  if (!again || again->has_value() || again->error() != refusal) return fail("the second call was not run");
  const auto after = runtime::detail::worker_pool_counts();
  if (after.threads != 1 || after.queued != 0) return fail("the pool did not grow by one thread");
  return 0;
}

TEST_F(DispatchTest, ATaskWhoseWorkerCannotStartIsRejectedAndThePoolStaysAsItWas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(dispatch_without_a_worker(
                  [this] { return call("desktop_control_start", Json::parse(R"({"leaseSeconds":-5})")); })),
              ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace corvel
