// The client against a real MCP server from npm (pinned in peer/package-lock.json, installed
// with `npm ci`), started through a real mcp.json as node and the absolute path of its script.
#include <set>

#include <gtest/gtest.h>

#include "mcp/registry.hpp"
#include "mcp/testing/fixture.hpp"

namespace corvel::mcp {
namespace {

using testing::Json;

// CORVEL_PEER_DIR and CORVEL_NODE are macros that the build has to define as string literals;
// without them this test does not compile.
const std::string kEverything =
    std::string(CORVEL_PEER_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

class EverythingServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so a missing install shows up as
  // this message and not as a failed connect.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kEverything)) << kEverything << " is missing: run npm ci in " CORVEL_PEER_DIR;
    home_.write_config({{"mcpServers",
                         {{"everything",
                           {{"command", CORVEL_NODE},
                            {"args", {kEverything, "stdio"}},
                            {"env", {{"HOME", "/srv/peer-home"}, {"CORVEL_PEER_MARK", "from mcp.json"}}}}}}}});
  }

  // Must stay declared before registry_: the initializer below reads home_.environment(), and in
  // reverse order at the end the registry stops its servers while the home still exists.
  testing::ConfigHome home_;
  // The real limits: 30 seconds for each reply.
  Registry registry_{[this] {
    RegistryOptions options;
    options.environment = home_.environment();
    return options;
  }()};
};

TEST_F(EverythingServerTest, ConnectsListsAndCalls) {
  auto tools = registry_.connect(home_.folder(), "everything");
  ASSERT_TRUE(tools.has_value()) << tools.error();
  std::set<std::string> names;
  for (const auto& tool : *tools) {
    EXPECT_EQ(tool.name, "everything__" + tool.tool);
    EXPECT_EQ(tool.server, "everything");
    names.insert(tool.tool);
  }
  // Only a subset is required, so further tools offered by the server do not fail the test.
  for (const char* expected : {"echo", "get-sum", "get-env", "trigger-long-running-operation", "get-tiny-image",
                               "get-annotated-message", "get-structured-content", "toggle-simulated-logging"}) {
    EXPECT_TRUE(names.count(expected)) << expected;
  }

  EXPECT_EQ(registry_.call_tool("everything__echo", {{"message", "hé"}}), "Echo: hé");
  EXPECT_EQ(registry_.call_tool("everything__get-sum", {{"a", 2}, {"b", 3.5}}), "The sum of 2 and 3.5 is 5.5.");
  // The server refuses null arguments with a JSON-RPC error and keeps running.
  auto refused = registry_.call_tool("everything__echo", nullptr);
  ASSERT_FALSE(refused.has_value());
  // rfind with position 0 tests for a prefix: the error text has to start with the method that was
  // refused.
  EXPECT_EQ(refused.error().rfind("tools/call: ", 0), 0u) << refused.error();
  // An error reply fails just the one call; the server stays registered, unlike after a time-out.
  EXPECT_EQ(registry_.connected_names(), std::vector<std::string>{"everything"});
}

TEST_F(EverythingServerTest, SeesOnlyTheListedVariablesAndItsEntry) {
  ASSERT_TRUE(registry_.connect(home_.folder(), "everything").has_value());
  auto text = registry_.call_tool("everything__get-env", Json::object());
  ASSERT_TRUE(text.has_value()) << text.error();
  Json env = Json::parse(*text);
  Json expected = {{"HOME", "/srv/peer-home"}, {"LANG", "C.UTF-8"}, {"CORVEL_PEER_MARK", "from mcp.json"}};
  // PATH is expected only when the fixture's environment has one, since an unset variable is not
  // passed on.
  if (auto path = home_.environment().get("PATH")) expected["PATH"] = *path;
  // Comparing the whole object makes one extra inherited variable fail the test, not just a
  // missing one.
  EXPECT_EQ(env, expected) << "XDG_CONFIG_HOME and CORVEL_NOT_INHERITED stay with the application";
}

// The one real-time case: the server's long-running tool outlasts the real 30-second deadline.
TEST_F(EverythingServerTest, SlowLongRunningToolHitsTheRealThirtySecondTimeOut) {
  ASSERT_TRUE(registry_.connect(home_.folder(), "everything").has_value());
  const auto started = std::chrono::steady_clock::now();
  // 45 is asked for against a limit of 30, so the deadline passes before the answer can come.
  auto result = registry_.call_tool("everything__trigger-long-running-operation", {{"duration", 45}, {"steps", 3}});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result, tl::unexpected(std::string("The MCP server timed out during tools/call.")));
  // The reply deadline starts after the request is written, so the measured time cannot be below
  // 30 seconds.
  EXPECT_GE(waited, std::chrono::seconds(30));
  // The time-out stops the server and call_tool then drops it from the map, which is why the next
  // call reports it as not connected.
  EXPECT_TRUE(registry_.connected_names().empty());
  EXPECT_EQ(registry_.call_tool("everything__echo", {{"message", "x"}}),
            tl::unexpected(std::string("everything is not connected.")));
}

}  // namespace
}  // namespace corvel::mcp
