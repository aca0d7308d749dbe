// The six mcp_* commands through the real dispatcher, with the registry registered as the
// program registers it and a scripted server behind it.
#include <future>

#include <gtest/gtest.h>

#include "lib/dispatch.hpp"
#include "mcp/config.hpp"
#include "mcp/registry.hpp"
#include "mcp/testing/fixture.hpp"
#include "runtime/testing/tasks.hpp"
#include "shell/testing/fake_app.hpp"

namespace corvel::mcp {
namespace {

using namespace std::chrono_literals;
using shell::Answer;
using shell::Record;
using testing::Json;

// home_ is declared before app_, so it is destroyed after it: the folder object outlasts the
// application that holds the registry using it.
class McpCommandsTest : public runtime::testing::WaitsForTasks {
 protected:
  McpCommandsTest() { app_.managed().put(std::make_shared<Registry>(home_.options(20s))); }

  // Sends one command through the dispatcher and blocks until its answer arrives, which makes the
  // tests read as a sequence. The callback shares ownership of the promise, so the promise lives
  // as long as the callback may be called; a second answer would make set_value throw.
  Answer call(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Invocation invocation(name, std::move(args), [promise](Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(dispatch_command(invocation, app_)) << name;
    return future.get();
  }
  // A rejection carries its text as a JSON string, so comparing with this checks the wording
  // exactly.
  static Answer rejected(const std::string& text) { return tl::unexpected(Record(text)); }

  void write_servers(const Json& servers) { home_.write_config({{"mcpServers", servers}}); }

  testing::ConfigHome home_;
  shell::testing::FakeApp app_;
};

// Both commands go through config_dir, which creates the folder. A missing file then loads as an
// empty configuration, and nothing writes one.
TEST_F(McpCommandsTest, ListingAndPathWithoutAFileCreateOnlyTheFolder) {
  const std::string path = (home_.folder() / "mcp.json").string();
  EXPECT_EQ(call("mcp_config_path", Json::object()), Answer(Record(path)));
  EXPECT_TRUE(std::filesystem::is_directory(home_.folder()));
  auto listed = call("mcp_servers", Json::object());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->dump(), R"({"configPath":")" + path + R"(","configured":[],"connected":[]})");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// XDG_CONFIG_HOME names a regular file here, so creating a folder beneath it fails. All three
// commands pass on the system's text for that, before any of them reads a configuration or starts
// a server.
TEST_F(McpCommandsTest, AFolderThatCannotBeMadeRejectsTheThreeThatNeedIt) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  shell::testing::FakeApp app;
  RegistryOptions options;
  options.environment = os::EnvSnapshot::from_entries({"XDG_CONFIG_HOME=" + (dir.path() / "file").string()});
  app.managed().put(std::make_shared<Registry>(options));
  for (const char* command : {"mcp_servers", "mcp_config_path", "mcp_connect"}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    // Only mcp_connect needs the name; the same arguments serve all three commands.
    shell::Invocation invocation(command, Json{{"name", "s"}},
                                 [promise](Answer a) { promise->set_value(std::move(a)); });
    ASSERT_TRUE(dispatch_command(invocation, app));
    EXPECT_EQ(future.get(), rejected("Not a directory")) << command;
  }
  EXPECT_TRUE(runtime::testing::wait_for_tasks());  // the tasks used this test's `app`
}

// An mcp.json past the size limit is no configuration without servers: the two commands that read
// it say why, naming the file, and the path is still answered.
TEST_F(McpCommandsTest, AnOversizedConfigurationRejectsTheTwoThatReadIt) {
  const std::string path = (home_.folder() / "mcp.json").string();
  write_servers({{"s", {{"command", "srv"}}}});
  // Growing the file appends zero bytes to valid JSON. Had it been parsed, it would count as
  // invalid and give an empty list, so the error shows that the size is checked first. The limit
  // itself is still accepted: 4194304 bytes are read, 4194305 are refused.
  std::filesystem::resize_file(path, kConfigSizeLimit + 1);
  const Answer too_large = rejected("The MCP configuration " + path + " is larger than 4 MiB, the most Corvel reads.");
  EXPECT_EQ(call("mcp_servers", Json::object()), too_large);
  EXPECT_EQ(call("mcp_connect", Json{{"name", "s"}}), too_large);
  EXPECT_EQ(call("mcp_config_path", Json::object()), Answer(Record(path)));
}

// Follows one server through its whole life; the steps build on each other, since the later checks
// count the messages in the server's log.
TEST_F(McpCommandsTest, ConnectListCallAndDisconnect) {
  Json tool = {{"name", "echo"}, {"description", "Echoes"}};
  Json servers = {{"s", home_.scripted_entry("s", {{"tools", {tool}}})}};
  write_servers(servers);

  EXPECT_EQ(call("mcp_connect", {{"name", "missing"}}), rejected("No MCP server called \"missing\" in mcp.json."));
  auto connected = call("mcp_connect", {{"name", "s"}});
  ASSERT_TRUE(connected.has_value()) << connected.error();
  // The scripted tool gives no parameter schema, so the expected list holds an empty object schema
  // in its place. With a single server connected, mcp_connect and mcp_tools give the same list.
  const std::string tools =
      R"([{"name":"s__echo","server":"s","tool":"echo","description":"Echoes","parameters":{"properties":{},"type":"object"}}])";
  EXPECT_EQ(connected->dump(), tools);
  EXPECT_EQ(call("mcp_tools", Json::object())->dump(), tools);

  // A missing args key is refused, while an args of null counts as given and reaches the server as
  // null.
  EXPECT_EQ(call("mcp_call", {{"name", "s"}}),
            rejected("invalid args `args` for command `mcp_call`: command mcp_call missing required key args"));
  EXPECT_EQ(call("mcp_call", {{"name", "s__echo"}, {"args", nullptr}}),
            Answer(Record(R"({"arguments":null,"name":"echo"})")));
  // The call has id 3 but is the fourth line of the log: the MCP handshake before it includes a
  // notification, which carries no id.
  EXPECT_EQ(testing::read_lines(home_.log_path("s")).back(),
            R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"echo"}})");
  // The name has no "__" to split at, so it is rejected before a server is chosen; the log still
  // has its four lines.
  EXPECT_EQ(call("mcp_call", {{"name", "files"}, {"args", Json::object()}}),
            rejected("\"files\" is not a server__tool name."));
  EXPECT_EQ(testing::read_lines(home_.log_path("s")).size(), 4u) << "no server was contacted";

  // The file emptied after the connect: the name is connected, no longer configured.
  write_servers(Json::object());
  EXPECT_EQ(call("mcp_servers", Json::object())->at("configured"), Record::array());
  EXPECT_EQ(call("mcp_servers", Json::object())->at("connected"), Record::array({"s"}));

  // Disconnecting a name that was never connected gives the same null as disconnecting a live one.
  EXPECT_EQ(call("mcp_disconnect", {{"name", "unknown"}}), Answer(Record(nullptr)));
  EXPECT_EQ(call("mcp_disconnect", {{"name", "s"}}), Answer(Record(nullptr)));
  EXPECT_EQ(call("mcp_tools", Json::object()), Answer(Record::array()));
  // The name is well formed, so the rejection comes from the missing connection.
  EXPECT_EQ(call("mcp_call", {{"name", "s__echo"}, {"args", 1}}), rejected("s is not connected."));
}

// The registry's order is not fixed by the test: the expected list is built from the order in
// which mcp_servers names the connected servers. What is checked is that mcp_tools follows that
// order, keeps each server's tools together and keeps "one" before "two".
TEST_F(McpCommandsTest, ToolsComeServerAfterServerInTheRegistrysOrder) {
  Json servers = Json::object();
  for (const char* name : {"a", "b", "c"}) {
    servers[name] = home_.scripted_entry(name, {{"tools", {{{"name", "one"}}, {{"name", "two"}}}}});
  }
  servers["empty"] = home_.scripted_entry("empty", {{"tools", Json::array()}});
  write_servers(servers);
  for (const char* name : {"a", "b", "c", "empty"}) {
    auto connected = call("mcp_connect", {{"name", name}});
    ASSERT_TRUE(connected.has_value()) << connected.error();
  }
  auto names = call("mcp_servers", Json::object())->at("connected");
  auto configured = call("mcp_servers", Json::object())->at("configured");
  EXPECT_EQ(configured.size(), 4u);
  Record expected = Record::array();
  for (const auto& name : names) {
    // A server without tools is connected but adds nothing to the list, so eight names are
    // expected from four servers.
    if (name == "empty") continue;
    expected.push_back(name.get<std::string>() + "__one");
    expected.push_back(name.get<std::string>() + "__two");
  }
  const Answer tools = call("mcp_tools", Json::object());
  ASSERT_TRUE(tools.has_value());
  Record listed = Record::array();
  for (const auto& tool : *tools) listed.push_back(tool.at("name"));
  EXPECT_EQ(listed, expected);
}

TEST_F(McpCommandsTest, CallsToDifferentServersRunTogether) {
  // Each server answers only once the other one has received its call, so the two calls finish
  // only when they run at the same time.
  const auto flag_a = home_.root() / "a.called";
  const auto flag_b = home_.root() / "b.called";
  // The script of one server: create its own flag file, wait for the other's, then answer. Run one
  // after the other, the first call would wait for a flag that only the second can create.
  auto waiting_for = [](const std::filesystem::path& mine, const std::filesystem::path& other) {
    return Json::parse(R"([{"touch":")" + mine.string() + R"("},{"waitFor":")" + other.string() +
                       R"("},{"result":{"content":[{"text":"done"}]}}])");
  };
  Json servers = {{"a", home_.scripted_entry("a", {{"tools", {{{"name", "t"}}}},
                                                   {"methods", {{"tools/call", waiting_for(flag_a, flag_b)}}}})},
                  {"b", home_.scripted_entry("b", {{"tools", {{{"name", "t"}}}},
                                                   {"methods", {{"tools/call", waiting_for(flag_b, flag_a)}}}})}};
  write_servers(servers);
  ASSERT_TRUE(call("mcp_connect", {{"name", "a"}}).has_value());
  ASSERT_TRUE(call("mcp_connect", {{"name", "b"}}).has_value());
  // call blocks its thread until the answer, so each call needs a thread of its own. Without
  // std::launch::async the library could defer both until get, and they would run in turn.
  auto first = std::async(std::launch::async, [&] { return call("mcp_call", {{"name", "a__t"}, {"args", {}}}); });
  auto second = std::async(std::launch::async, [&] { return call("mcp_call", {{"name", "b__t"}, {"args", {}}}); });
  EXPECT_EQ(first.get(), Answer(Record("done")));
  EXPECT_EQ(second.get(), Answer(Record("done")));
}

}  // namespace
}  // namespace corvel::mcp
