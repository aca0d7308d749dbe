// The transport, the registry and tool calls against the scripted server: what a server that
// lies, floods, stalls or dies leads to, and that nothing of a stopped server is left behind.
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/registry.hpp"
#include "mcp/testing/fixture.hpp"

namespace corvel::mcp {
namespace {

using namespace std::chrono_literals;
using testing::ConfigHome;
using testing::Json;

// The tool a scripted server offers unless its script has its own "tools". Connected as server "s"
// it is called through the registry as "s__echo".
const Json kEchoTool = {{"name", "echo"}, {"description", "Echoes"}, {"inputSchema", {{"type", "object"}}}};

// Each test works on its own ConfigHome and Registry: add writes an entry to mcp.json, connect
// looks the name up there, and the scripted server leaves a log and a list of process ids that the
// helpers read back. An entry has to be added before connect is called for it.
class ScriptedServerTest : public ::testing::Test {
 protected:
  // Long enough for a node start-up on a loaded machine; the time-out cases use a short one.
  explicit ScriptedServerTest(std::chrono::milliseconds deadline = 20s)
      : registry_(std::make_unique<Registry>(home_.options(deadline))) {}

  ~ScriptedServerTest() override {
    // The registry goes first so that its servers are stopped the regular way before the loop
    // kills what remains. The loop also needs home_ and servers_, which are still alive in the
    // destructor body.
    registry_.reset();
    // Children that left the server's process group are not the client's to end; end them here.
    for (const auto& [name, unused] : servers_.items()) {
      // The list holds the server's own id and those of the children it spawned, one per line, so
      // a child that moved to another session is found here although a kill of the server's group
      // misses it.
      for (const auto& pid : testing::read_lines(home_.pids_path(name))) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  // Adds a scripted server to mcp.json (tools: [echo] unless the script says otherwise).
  void add(const std::string& name, Json script) {
    // An argument of {} arrives as a null Json: contains answers false for it, and the index
    // operator turns it into an object. A script that brings "tools", even an empty array, is left
    // as it is.
    if (!script.contains("tools")) script["tools"] = Json::array({kEchoTool});
    // servers_ collects the entries of the whole test and the file is written anew from all of
    // them, so a second add keeps the first server listed; the same name replaces its entry.
    servers_[name] = home_.scripted_entry(name, std::move(script));
    home_.write_config({{"mcpServers", servers_}});
  }
  // For entries that are not the scripted server, such as commands that cannot start. The entry is
  // written exactly as given, with no default tools.
  void add_entry(const std::string& name, Json entry) {
    servers_[name] = std::move(entry);
    home_.write_config({{"mcpServers", servers_}});
  }

  tl::expected<std::vector<McpTool>, std::string> connect(const std::string& name) {
    return registry_->connect(home_.folder(), name);
  }
  // The ASSERT returns only from this helper, not from the test that called it, so a test goes on
  // after a failed connect and fails again at its next expectation.
  void connect_ok(const std::string& name) {
    auto tools = connect(name);
    ASSERT_TRUE(tools.has_value()) << tools.error();
  }
  // Gives the answer's text or the error's text. Without arguments an empty object is sent; a test
  // that passes nullptr sends a JSON null instead.
  tl::expected<std::string, std::string> call(const std::string& full_name, Json args = Json::object()) {
    return registry_->call_tool(full_name, std::move(args));
  }
  // The first id recorded under the name. After a second connect this is still the first server's
  // id, and the newer one is on a later line. Gives -1 when nothing has been recorded.
  pid_t pid_of(const std::string& name) {
    auto lines = testing::read_lines(home_.pids_path(name));
    return lines.empty() ? -1 : std::stoi(lines.front());
  }
  std::vector<std::string> log_of(const std::string& name) { return testing::read_lines(home_.log_path(name)); }
  bool group_gone(const std::string& name) {
    const pid_t pid = pid_of(name);
    // The check for a positive id makes a server that never started count as a failure rather than
    // as gone. The count is polled because killed processes may take a moment to disappear.
    return pid > 0 && testing::eventually([&] { return testing::live_processes_in_group(pid) == 0; });
  }
  bool connected(const std::string& name) {
    auto names = registry_->connected_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // The constructor builds registry_ from home_.options, and members are initialised in the order
  // of their declaration, so home_ has to stay above registry_.
  ConfigHome home_;
  Json servers_ = Json::object();
  std::unique_ptr<Registry> registry_;
};

TEST_F(ScriptedServerTest, HandshakeIsWrittenByteForByteAndReadsOnePage) {
  // The empty "tools" keeps add from putting in the default list, so the tool seen below can come
  // only from the scripted tools/list result, which also announces a second page.
  add("s", {{"tools", Json::array()},
            {"methods", {{"tools/list", {{{"result", {{"tools", {kEchoTool}}, {"nextCursor", "page-2"}}}}}}}}});
  auto tools = connect("s");
  ASSERT_TRUE(tools.has_value()) << tools.error();
  ASSERT_EQ(tools->size(), 1u);
  // The registry prefixes the name with the server and "__", and hands the tool's "inputSchema" on
  // as "parameters".
  EXPECT_EQ(to_json_list(*tools).dump(),
            R"([{"name":"s__echo","server":"s","tool":"echo","description":"Echoes","parameters":{"type":"object"}}])");
  // Comparing the whole log also proves what was not sent: there is one tools/list and no request
  // for "page-2". The notification carries no id, so the ids run 1, 2 over the two requests.
  EXPECT_EQ(
      log_of("s"),
      (std::vector<std::string>{
          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"corvel-desktop","version":"0.5.0"},"protocolVersion":"2024-11-05"}})",
          R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
          R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"}));
  EXPECT_TRUE(connected("s"));
}

TEST_F(ScriptedServerTest, CallsSendTheToolsOwnNameAndArgumentsUnchanged) {
  add("s", {});
  connect_ok("s");
  // A tools/call that no script covers is answered with its own params as text, which lets the
  // test see exactly what arrived.
  EXPECT_EQ(call("s__echo", nullptr), R"({"arguments":null,"name":"echo"})");
  // Objects are written with their keys sorted, so "b" before "a" in the call comes back as "a"
  // before "b". The values themselves are unchanged.
  EXPECT_EQ(call("s__echo", {{"b", 1}, {"a", "é"}}), R"({"arguments":{"a":"é","b":1},"name":"echo"})");
  // Entries 0 to 2 are the handshake (initialize, the notification, tools/list), so index 3 is the
  // first call, with id 3.
  EXPECT_EQ(log_of("s").at(3),
            R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"echo"}})");
  // As deep as the bridge lets arguments nest below the message and its "args" object.
  const std::string deepest = std::string(510, '[') + std::string(510, ']');
  // In the line to the server the arrays sit inside the message object and its "params", so 510
  // levels of argument make 512 in all.
  EXPECT_EQ(call("s__echo", Json::parse(deepest)), R"({"arguments":)" + deepest + R"(,"name":"echo"})");
}

// One scripted first call and what must follow from it. After any case that does not stop the
// server, the test expects the server to go on answering, so error is about the answer and stops
// about the connection.
struct CallCase {
  // Becomes part of the test's name, and the test body compares it to pick out two special cases,
  // so a renamed case has to be renamed there too.
  const char* name;
  Json steps;            // the server's steps for the first tools/call
  std::string expected;  // the answer, or the error text
  bool error;
  bool stops;              // the server is stopped and unregistered afterwards
  bool times_out = false;  // waits for the deadline (kTimeOutCaseDeadline)
};
// The deadline of the cases that wait for it. It also bounds the handshake before the call, which
// waits for node to start: on a loaded machine that alone has taken over 3 s.
constexpr auto kTimeOutCaseDeadline = 10s;
// gtest finds this overload by the argument's type and prints the short name; without it, it would
// dump the bytes of the struct.
void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

class CallCaseTest : public ScriptedServerTest, public ::testing::WithParamInterface<CallCase> {
 protected:
  // gtest sets the parameter before it creates the fixture, so GetParam can already choose the
  // deadline here: 10 s for the cases that wait it out, 20 s for the others.
  CallCaseTest() : ScriptedServerTest(GetParam().times_out ? kTimeOutCaseDeadline : 20s) {}
};

// Longer than the 65,536 characters kept of an error message, so the case that uses it is cut and
// gets the truncation note. It has to be defined above kCallCases, which reads it while the file's
// globals are initialised in order.
const std::string kPadded = std::string(70'000, 'm');

// A reply whose text item also holds `levels` nested arrays: the reply nests `levels` + 4 deep.
Json deep_reply(int levels) {
  // The four outer levels are the message, "result", the "content" array and its item. 508 levels
  // therefore make 512, which is still accepted, and 509 make 513, which stops the server.
  const std::string nested = std::string(levels, '[') + std::string(levels, ']');
  const std::string line =
      R"({"jsonrpc":"2.0","id":$ID,"result":{"content":[{"type":"text","text":"deep","extra":)" + nested + "}]}}";
  // The explicit inner Json makes {"raw": line} an object; bare braces at that place would be read
  // as a two-element array.
  return Json::array({Json{{"raw", line}}});
}

// The server puts the request's id in place of $ID, which is 3 for a first call. Only the integer
// 3 on a message without "method" is the reply: "3", 3.0 and a server request with id 3 are passed
// over. Lines that are not JSON are skipped up to 262,144 bytes; one byte more stops the server.
// An "error" member wins over "result", even when it is null, and a reply with neither gives
// "null".
const CallCase kCallCases[] = {
    {"slow_answer", Json::parse(R"([{"sleep":300},{"result":{"content":[{"text":"late"}]}}])"), "late", false, false},
    {"notifications_and_requests_in_between",
     Json::parse(R"([{"raw":"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}"},
                     {"raw":"{\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"roots/list\"}"},
                     {"raw":"{\"jsonrpc\":\"2.0\",\"id\":\"$ID\",\"result\":{\"content\":[{\"text\":\"string id\"}]}}"},
                     {"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID.0,\"result\":{\"content\":[{\"text\":\"float id\"}]}}"},
                     {"raw":"log text on standard output"}, {"raw":""}, {"raw":"[1,2]"},
                     {"result":{"content":[{"text":"real"}]}}])"),
     "real", false, false},
    {"server_requests_with_the_calls_id",
     Json::parse(R"([{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"method\":\"ping\"}"},
                     {"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"method\":\"roots/list\",\"result\":{}}"},
                     {"result":{"content":[{"text":"the reply"}]}}])"),
     "the reply", false, false},
    {"reply_nested_a_few_hundred_levels", deep_reply(300), "deep", false, false},
    {"reply_nested_at_the_limit", deep_reply(508), "deep", false, false},
    {"reply_nested_past_the_limit", deep_reply(509), "The MCP server exceeded the protocol limit during tools/call.",
     true, true},
    {"never_answers", Json::parse(R"([{"silent":true}])"), "The MCP server timed out during tools/call.", true, true,
     true},
    {"only_wrong_ids",
     Json::parse(
         R"([{"raw":"{\"jsonrpc\":\"2.0\",\"id\":\"$ID\",\"result\":{}}"},{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID.0,\"result\":{}}"}])"),
     "The MCP server timed out during tools/call.", true, true, true},
    {"exits_mid_call", Json::parse(R"([{"exit":3}])"), "The MCP server exited during tools/call.", true, true},
    {"error_reply", Json::parse(R"([{"error":{"code":-1,"message":"boom"}}])"), "tools/call: boom", true, false},
    {"null_error", Json::parse(R"([{"error":null}])"), "tools/call: unknown error", true, false},
    {"error_without_message", Json::parse(R"([{"error":{"code":1}}])"), "tools/call: unknown error", true, false},
    {"result_and_error", Json::parse(R"([{"raw":"{\"id\":$ID,\"result\":{},\"error\":{\"message\":\"both\"}}"}])"),
     "tools/call: both", true, false},
    {"neither_result_nor_error", Json::parse(R"([{"raw":"{\"id\":$ID}"}])"), "null", false, false},
    {"long_error_message", Json{{{"error", {{"message", kPadded}}}}},
     "tools/call: " + std::string(65'536, 'm') + "\n[output truncated]", true, false},
    {"garbage_lines", Json::parse(R"([{"garbage":1000},{"garbage":5},{"result":{"content":[{"text":"ok"}]}}])"), "ok",
     false, false},
    {"over_long_garbage_line", Json::parse(R"([{"garbage":300000},{"result":{}}])"),
     "The MCP server exceeded the protocol limit during tools/call.", true, true},
    {"reply_line_at_the_limit", Json::parse(R"([{"longReply":262144}])"), "", false, false},
    {"reply_line_one_byte_past_the_limit", Json::parse(R"([{"longReply":262145}])"),
     "The MCP server exceeded the protocol limit during tools/call.", true, true},
    {"last_line_without_newline",
     Json::parse(R"([{"rawNoNewline":"{\"id\":$ID,\"result\":{\"content\":[{\"text\":\"last\"}]}}"},{"exit":0}])"),
     "last", false, false},
    {"lone_surrogate_in_the_result",
     Json::parse(
         R"([{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"cut \\ud83d\"}]}}"}])"),
     "cut \xEF\xBF\xBD", false, false},
    {"floods_standard_error", Json::parse(R"([{"stderr":8000000},{"result":{"content":[{"text":"after flood"}]}}])"),
     "after flood", false, false},
};

// Connects, makes the scripted call, compares the answer, and then makes a second call to see what
// the first one left of the connection.
TEST_P(CallCaseTest, EndsInTheTextForTheCase) {
  const CallCase& c = GetParam();
  // The "#1" limits the steps to the first tools/call. The second call falls back to the default
  // answer, which is what the check at the end relies on.
  add("s", {{"methods", {{"tools/call#1", c.steps}}}});
  connect_ok("s");
  auto answer = call("s__echo");
  if (c.error) {
    // The text after << is evaluated only when the assertion fails, that is when there is a value
    // to read. The cut keeps an unexpected long answer from filling the output.
    ASSERT_FALSE(answer.has_value()) << answer->substr(0, 200);
    EXPECT_EQ(answer.error(), c.expected);
  } else {
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The table leaves this case's text empty because only the length is checked: 65,536
    // characters kept plus the 19 of the truncation note make 65,555.
    if (std::string(c.name) == "reply_line_at_the_limit") {
      EXPECT_EQ(answer->size(), 65'536u + std::string("\n[output truncated]").size()) << "the whole line was parsed";
    } else {
      EXPECT_EQ(*answer, c.expected);
    }
  }
  // A stopped server is gone from the registry, so the second call is refused by name without a
  // request, and its process group has to end as well.
  if (c.stops) {
    EXPECT_FALSE(connected("s"));
    EXPECT_EQ(call("s__echo"), tl::unexpected(std::string("s is not connected.")));
    EXPECT_TRUE(group_gone("s"));
  } else if (std::string(c.name) != "last_line_without_newline") {
    EXPECT_EQ(call("s__echo", nullptr), R"({"arguments":null,"name":"echo"})") << "the server still answers";
  }
}

// The names go into gtest's test names, so they must be unique and free of spaces and punctuation
// other than the underscore.
INSTANTIATE_TEST_SUITE_P(Cases, CallCaseTest, ::testing::ValuesIn(kCallCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ScriptedServerTest, ConnectFailuresStopTheNewServer) {
  // A method key without "#1" applies to every call of that method.
  add("init_error", {{"methods", {{"initialize", Json::parse(R"([{"error":{"message":"no thanks"}}])")}}}});
  EXPECT_EQ(connect("init_error"), tl::unexpected(std::string("initialize: no thanks")));
  // This passes only if a process id was recorded, so it shows that the server did run and was
  // ended by the failed connect.
  EXPECT_TRUE(group_gone("init_error"));
  EXPECT_FALSE(connected("init_error"));

  add("list_exits", {{"methods", {{"tools/list", Json::parse(R"([{"exit":0}])")}}}});
  EXPECT_EQ(connect("list_exits"), tl::unexpected(std::string("The MCP server exited during tools/list.")));
  EXPECT_TRUE(group_gone("list_exits"));

  EXPECT_EQ(connect("unlisted"), tl::unexpected(std::string("No MCP server called \"unlisted\" in mcp.json.")));
  EXPECT_TRUE(registry_->connected_names().empty());
}

TEST_F(ScriptedServerTest, ToolListsThatAreNotArraysGiveNoTools) {
  add("no_tools", {{"methods", {{"tools/list", Json::parse(R"([{"result":{}}])")}}}});
  add("odd_tools", {{"methods", {{"tools/list", Json::parse(R"([{"result":{"tools":{"name":"x"}}}])")}}}});
  add("other_version",
      {{"methods", {{"initialize", Json::parse(R"([{"result":{"protocolVersion":"1999-01-01"}}])")}}}});
  // One result lacks "tools" and the other has an object in its place. Both connect with an empty
  // list, and the server stays registered.
  for (const char* name : {"no_tools", "odd_tools"}) {
    auto tools = connect(name);
    ASSERT_TRUE(tools.has_value()) << tools.error();
    EXPECT_TRUE(tools->empty());
    EXPECT_TRUE(connected(name));
  }
  // The protocol version in the initialize result is not compared with the requested 2024-11-05;
  // the connect succeeds with another one.
  connect_ok("other_version");
}

// The expected text is what follows the command's name. As a C string it ends at the first NUL, so
// a command that contains one has to be put in front separately.
struct StartCase {
  const char* name;
  Json entry;
  const char* expected;
};

TEST_F(ScriptedServerTest, StartRefusalsNameTheCommand) {
  // The length is needed: without it the string would end at the NUL and hold only "a".
  const std::string nul("a\0b", 3);
  // CORVEL_NODE has to be a string literal, because it is joined with the literal that follows it.
  const StartCase cases[] = {
      {"nul_in_command", {{"command", nul}}, ": Invalid argument: a NUL byte in the command"},
      {"nul_in_argument",
       {{"command", CORVEL_NODE}, {"args", {"-e", nul}}},
       CORVEL_NODE ": Invalid argument: a NUL byte in an argument"},
      {"nul_in_env_name",
       {{"command", CORVEL_NODE}, {"env", {{nul, "v"}}}},
       CORVEL_NODE ": Invalid argument: a NUL byte in an environment variable"},
      {"nul_in_env_value",
       {{"command", CORVEL_NODE}, {"env", {{"K", nul}}}},
       CORVEL_NODE ": Invalid argument: a NUL byte in an environment variable"},
      {"equals_in_env_name",
       {{"command", CORVEL_NODE}, {"env", {{"A=B", "v"}}}},
       CORVEL_NODE ": Invalid argument: \"=\" in an environment variable name"},
      {"missing_program", {{"command", "corvel-no-such-program"}}, "corvel-no-such-program: No such file or directory"},
      {"missing_path", {{"command", "/nonexistent/srv"}}, "/nonexistent/srv: No such file or directory"},
      {"empty_command", {{"command", ""}}, ": Invalid argument: an empty program name"},
  };
  for (const auto& c : cases) {
    // Each case has its own name, and the earlier entries stay in mcp.json, so this also shows
    // that a bad entry does not disturb the connect of another.
    add_entry(c.name, c.entry);
    auto result = connect(c.name);
    ASSERT_FALSE(result.has_value()) << c.name;
    // The text names the command as given (the first one holds a NUL).
    const std::string command = std::string(c.name) == "nul_in_command" ? nul : "";
    EXPECT_EQ(result.error(), "Could not start " + command + c.expected) << c.name;
  }
  EXPECT_TRUE(registry_->connected_names().empty());
}

TEST_F(ScriptedServerTest, AServerThatEndsWhileIdleStaysConnectedAndFailsWrites) {
  add("s", {{"methods", {{"tools/call#1", Json::parse(R"([{"result":{"content":[{"text":"bye"}]}},{"exit":0}])")}}}});
  connect_ok("s");
  EXPECT_EQ(call("s__echo"), "bye");
  const pid_t pid = pid_of("s");
  // The write can fail with a broken pipe only once the process has ended and its end of the pipe
  // is closed. Calling earlier could end in another error.
  ASSERT_TRUE(testing::eventually([&] { return testing::exited(pid); }));
  // The failed write neither stops nor unregisters the server, so the second round gives the same
  // text. Only the disconnect below removes the name.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("s__echo"), tl::unexpected(std::string("write failed: Broken pipe")));
    EXPECT_TRUE(connected("s"));
  }
  registry_->disconnect("s");
  EXPECT_FALSE(connected("s"));
}

TEST_F(ScriptedServerTest, AnOverLongLineSentWhileIdleFailsTheNextCallAtOnce) {
  add("s", {{"methods",
             {{"tools/call#1",
               Json::parse(R"([{"result":{"content":[{"text":"first"}]}},{"garbage":300000},{"note":"sent"}])")},
              {"tools/call#2", Json::parse(R"([{"result":{"content":[{"text":"never read"}]}}])")}}}});
  connect_ok("s");
  EXPECT_EQ(call("s__echo"), "first");
  // The note comes after the 300,000 byte line in the script, so once it is logged the server has
  // already sent the line, before it can see the second call.
  ASSERT_TRUE(testing::eventually([&] {
    auto log = log_of("s");
    return !log.empty() && log.back() == "sent";
  }));
  // Events are taken in the order they were read, so the limit reported by the idle line ends this
  // call before its own scripted reply is reached.
  EXPECT_EQ(call("s__echo"),
            tl::unexpected(std::string("The MCP server exceeded the protocol limit during tools/call.")));
  EXPECT_FALSE(connected("s"));
}

TEST_F(ScriptedServerTest, IdsKeepCountingAfterAFailedRequest) {
  add("s", {{"methods", {{"tools/call#1", Json::parse(R"([{"error":{"message":"no"}}])")}}}});
  connect_ok("s");
  EXPECT_FALSE(call("s__echo").has_value());
  EXPECT_TRUE(call("s__echo").has_value());
  auto log = log_of("s");
  // Three handshake lines and two calls. The failed call used id 3 and the next one gets 4, so an
  // id is not used again after an error.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(Json::parse(log[3])["id"], 3);
  EXPECT_EQ(Json::parse(log[4])["id"], 4);
}

TEST_F(ScriptedServerTest, CallsToOneServerRunOneAfterTheOther) {
  add("s", {{"methods",
             {{"tools/call",
               Json::parse(R"([{"sleep":150},{"note":"done $ID"},{"result":{"content":[{"text":"ok"}]}}])")}}}});
  connect_ok("s");
  // Which of the two threads goes first is open. The checks below look only at ids and log order,
  // so they hold either way.
  auto first = std::async(std::launch::async, [&] { return call("s__echo"); });
  auto second = std::async(std::launch::async, [&] { return call("s__echo"); });
  EXPECT_EQ(first.get(), "ok");
  EXPECT_EQ(second.get(), "ok");
  auto log = log_of("s");
  // Three handshake lines, two requests and two notes. The note is logged after the 150 ms pause
  // and before the reply, so a request sent too early could show up ahead of "done 3".
  ASSERT_EQ(log.size(), 7u);
  // Each request reaches the server only after the previous one was answered.
  EXPECT_EQ(log[4], "done 3");
  EXPECT_EQ(Json::parse(log[5])["id"], 4);
  EXPECT_EQ(log[6], "done 4");
}

TEST_F(ScriptedServerTest, ADisconnectEndsAWaitingCall) {
  add("s", {{"methods", {{"tools/call", Json::parse(R"([{"note":"waiting"},{"silent":true}])")}}}});
  connect_ok("s");
  auto pending = std::async(std::launch::async, [&] { return call("s__echo"); });
  // Waiting for the note makes sure the request has arrived, so the disconnect meets a call that
  // waits for its reply and not one that is still writing.
  ASSERT_TRUE(testing::eventually([&] {
    auto log = log_of("s");
    return !log.empty() && log.back() == "waiting";
  }));
  registry_->disconnect("s");
  EXPECT_EQ(pending.get(), tl::unexpected(std::string("The MCP server was stopped during tools/call.")));
  EXPECT_TRUE(group_gone("s"));
}

TEST_F(ScriptedServerTest, AServerThatStopsReadingCannotHoldAStopUp) {
  add("s", {{"methods", {{"tools/call#1", Json::parse(R"([{"stopReading":true},{"note":"deaf"},{"result":{}}])")}}}});
  connect_ok("s");
  // A result without "content" is answered as its JSON text, hence "{}".
  EXPECT_EQ(call("s__echo"), "{}");
  ASSERT_TRUE(testing::eventually([&] {
    auto log = log_of("s");
    return !log.empty() && log.back() == "deaf";
  }));
  // Several times what a pipe holds: the write blocks until the stop.
  auto pending = std::async(std::launch::async, [&] { return call("s__echo", std::string(300'000, 'z')); });
  const pid_t pid = pid_of("s");
  // 65,536 is the usual capacity of a Linux pipe. That many unread bytes together with a call that
  // has not returned mean that the writer is blocked.
  const bool full = testing::eventually([&] { return testing::queued_on_stdin(pid) >= 65'536; }, 30s);
  const bool blocked = pending.wait_for(50ms) == std::future_status::timeout;
  registry_->disconnect("s");  // before any check can end the test with the call still pending
  EXPECT_TRUE(full) << testing::queued_on_stdin(pid);
  EXPECT_TRUE(blocked);
  // The text differs from that of a call stopped while it waits for a reply: here the message was
  // never completely written.
  EXPECT_EQ(pending.get(), tl::unexpected(std::string("The MCP server has been stopped.")));
  EXPECT_TRUE(group_gone("s"));
}

TEST_F(ScriptedServerTest, ALoneSurrogateInAToolDescriptionReadsAsAReplacementCharacter) {
  // What JSON.stringify writes for a description cut inside an emoji.
  add("s",
      {{"methods",
        {{"tools/list",
          Json::parse(
              R"([{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"tools\":[{\"name\":\"echo\",\"description\":\"Cuts \\ud83d\",\"inputSchema\":{}}]}}"}])")}}}});
  auto tools = connect("s");
  ASSERT_TRUE(tools.has_value()) << tools.error();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ(tools->at(0).description, "Cuts \xEF\xBF\xBD");
  EXPECT_EQ(call("s__echo", nullptr), R"({"arguments":null,"name":"echo"})");
}

// A server that stops reading its input, started without the registry so that two requests
// can wait on it in a known order.
class UnreadInputTest : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(UnreadInputTest, AWriteThatCannotFinishStopsTheServerAndFreesTheCallsBehindIt) {
  ConfigHome home;
  const Json script = {
      {"methods", {{"tools/call#1", Json::parse(R"([{"stopReading":true},{"note":"deaf"},{"result":{}}])")}}}};
  const Json entry = home.scripted_entry("s", script);
  ServerConfig config{entry["command"], entry["args"], {}};
  ServerLimits limits = home.options(20s).limits;
  // The parameter replaces only the write deadline, which is the limit this test is about.
  limits.write_deadline = GetParam();
  auto started = McpServer::start(config, home.environment(), limits);
  ASSERT_TRUE(started.has_value()) << started.error();
  // Declared before the futures on purpose: a future from std::async waits in its destructor, so
  // when an ASSERT leaves the test early the calls end before the server they refer to is
  // released.
  std::shared_ptr<McpServer> server = *started;
  ASSERT_TRUE(server->request("tools/call", Json::object()).has_value());
  ASSERT_TRUE(testing::eventually([&] {
    auto log = testing::read_lines(home.log_path("s"));
    return !log.empty() && log.back() == "deaf";
  }));

  // A megabyte: many times what the pipe holds.
  auto blocked = std::async(std::launch::async, [&] {
    return server->request("tools/call", Json{{"arguments", std::string(1'000'000, 'z')}});
  });
  const pid_t pid = server->process_id();
  // A full pipe shows that the first request is in the middle of its write and holds the turn, so
  // the request started next has to queue behind it.
  ASSERT_TRUE(testing::eventually([&] { return testing::queued_on_stdin(pid) >= 65'536; }, 30s));
  auto behind = std::async(std::launch::async, [&] { return server->request("tools/call", Json::object()); });

  // The two texts tell the roles apart: the writer ran into its own deadline, while the queued
  // request found the server already stopped.
  EXPECT_EQ(blocked.get(), tl::unexpected(std::string("The MCP server timed out during tools/call.")));
  EXPECT_EQ(behind.get(), tl::unexpected(std::string("The MCP server was stopped during tools/call.")));
  EXPECT_TRUE(server->stopped());
  // Read once, without polling: when the calls have answered, the process has to be gone already.
  EXPECT_EQ(testing::live_processes_in_group(pid), 0);
}

// A short limit, and the real one.
INSTANTIATE_TEST_SUITE_P(Limits, UnreadInputTest, ::testing::Values(300ms, ServerLimits{}.write_deadline),
                         [](const auto& test_case) { return std::to_string(test_case.param.count()) + "ms"; });

TEST_F(ScriptedServerTest, ConnectingAgainReplacesTheServer) {
  add("s", {});
  connect_ok("s");
  const pid_t first = pid_of("s");
  connect_ok("s");
  // Ids are added to the file in the order of the starts, so [0] is the replaced server and [1]
  // the current one.
  auto pids = testing::read_lines(home_.pids_path("s"));
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(testing::live_processes_in_group(first), 0) << "stopped before the connect answered";
  EXPECT_TRUE(testing::process_alive(std::stoi(pids[1])));
  EXPECT_EQ(registry_->live_servers().size(), 1u);

  // A failing second connect leaves the running server alone.
  add_entry("s", {{"command", "corvel-no-such-program"}});
  // The new command fails to start before the running server is touched, so the old process, its
  // registration and its tools all stay in use.
  EXPECT_FALSE(connect("s").has_value());
  EXPECT_TRUE(testing::process_alive(std::stoi(pids[1])));
  EXPECT_EQ(call("s__echo", nullptr), R"({"arguments":null,"name":"echo"})");
}

TEST_F(ScriptedServerTest, DisconnectLeavesNoThreadAndNoProcessOfTheGroup) {
  // One child stays in the server's group; another leaves it and keeps the server's output open.
  add("s", {{"start", Json::parse(R"([{"spawn":"group"},{"spawn":"session"}])")}});
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  // Counted after the extra thread above and before the connect, so the difference is exactly what
  // the server adds.
  const std::size_t threads_before = testing::thread_count();
  connect_ok("s");
  EXPECT_EQ(testing::thread_count(), threads_before + 1) << "one reader thread";
  const pid_t pid = pid_of("s");
  // Three ids: the server, the child in its group and the child in a session of its own. Only the
  // first two count for the group, hence the 2 below.
  ASSERT_TRUE(testing::eventually([&] { return testing::read_lines(home_.pids_path("s")).size() == 3; }));
  EXPECT_EQ(testing::live_processes_in_group(pid), 2);

  registry_->disconnect("s");
  // The server itself is waited for; the child left in its group was killed with it, and its end,
  // which the kernel finishes on its own time, is waited for here.
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_in_group(pid) == 0; }))
      << testing::live_processes_in_group(pid) << " processes of the group left";
  // The child in the other session keeps the output open, so the reader gets no end of output; it
  // has to end through the stop signal. The fixture's destructor kills that child later.
  EXPECT_TRUE(testing::eventually([&] { return testing::thread_count() == threads_before; }))
      << "the reader ends although a process outside the group holds the pipe";
  EXPECT_TRUE(registry_->connected_names().empty());
  registry_->disconnect("s");  // an unknown name changes nothing
}

TEST_F(ScriptedServerTest, CallRefusalsDoNotReachAServer) {
  add("s", {});
  add("my__files", {});
  connect_ok("s");
  connect_ok("my__files");
  EXPECT_EQ(call("files"), tl::unexpected(std::string("\"files\" is not a server__tool name.")));
  EXPECT_EQ(call("x__echo"), tl::unexpected(std::string("x is not connected.")));
  EXPECT_EQ(call("s__nope"), tl::unexpected(std::string("s does not offer a tool called nope.")));
  // The name is split at the first "__". "s__" gives the server "s" and an empty tool, "__echo" an
  // empty server, and "my__files__echo" the server "my" with the tool "files__echo", although
  // "my__files" is connected.
  EXPECT_EQ(call("s__"), tl::unexpected(std::string("s does not offer a tool called .")));
  EXPECT_EQ(call("__echo"), tl::unexpected(std::string(" is not connected.")));
  EXPECT_EQ(call("my__files__echo"), tl::unexpected(std::string("my is not connected.")));
  EXPECT_EQ(log_of("s").size(), 3u) << "only the handshake reached the server";
}

TEST_F(ScriptedServerTest, ListingsPruneStoppedServersAndDestructionStopsTheRest) {
  add("a", {{"methods", {{"tools/call", Json::parse(R"([{"exit":1}])")}}}});
  add("b", {});
  connect_ok("a");
  connect_ok("b");
  EXPECT_EQ(collect_all_tools(registry_->live_servers()).size(), 2u);
  // The server exits during this call, which stops it; the listing that follows leaves it out.
  EXPECT_FALSE(call("a__echo").has_value());
  auto live = registry_->live_servers();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(collect_all_tools(live).at(0).name, "b__echo");
  // Emptied first, so that the test itself holds nothing of the server when the registry is
  // destroyed.
  live.clear();
  const pid_t b = pid_of("b");
  // Destroying the registry has to end the process before it returns, since the count below is
  // read without waiting. The reset in the fixture's destructor then finds nothing to do.
  registry_.reset();
  EXPECT_EQ(testing::live_processes_in_group(b), 0);
}

}  // namespace
}  // namespace corvel::mcp
