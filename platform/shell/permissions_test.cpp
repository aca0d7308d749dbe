/*
 * Checks the path of a page's call from both ends: which commands the allow-list grants to a
 * window, and how bridge messages are parsed and answers written. The permission tests split a
 * name first and pass the result on, as the shell does when it routes a call. The message tests
 * compare parsed payloads and exact envelope texts, so a change in key order or escaping shows up
 * here.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/bridge_protocol.hpp"

namespace corvel::shell {
namespace {

TEST(Permissions, GrantOnlyListedCommandsToMatchingWindowsForLocalContent) {
  // All three entries ask for local content. The last has a glob, so it takes "mast" but not
  // "xmain": the pattern is anchored at the start of the label.
  std::vector<AllowedCommand> allowed = {{"event", "listen", "main", true},
                                         {"app", "version", "main", true},
                                         {"window", "title", "ma*", true}};
  struct Case {
    const char* name;
    const char* label;
    bool local;
    bool granted;
  } cases[] = {
      {"event:listen", "main", true, true},    {"app:version", "main", true, true},
      {"event:listen", "main", false, false},  {"event:listen", "other", true, false},
      {"event:emit", "main", true, false},     {"opener:open_url", "main", true, false},
      {"dialog:message", "main", true, false}, {"updater:check", "main", true, false},
      {"window:title", "mast", true, true},    {"window:title", "xmain", true, false},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    auto command = split_shell_command(c.name);
    ASSERT_TRUE(command);
    EXPECT_EQ(is_allowed(allowed, *command, c.label, c.local), c.granted);
  }
  // A name without a colon belongs to the program's own commands and gives no pair to look up.
  EXPECT_FALSE(split_shell_command("is_desktop"));
  EXPECT_EQ(not_allowed("opener:open_url"),
            "Command opener:open_url is not allowed for this window by Corvel's permissions.");
}

TEST(WindowLabelPattern, GlobsWithStar) {
  EXPECT_TRUE(window_label_matches("main", "main"));
  EXPECT_TRUE(window_label_matches("*", "anything"));
  // The star has to grow to "ai" before the final "n" fits, which exercises the back-tracking.
  EXPECT_TRUE(window_label_matches("m*n", "main"));
  // A pattern without a star must cover the whole label, not just a prefix.
  EXPECT_FALSE(window_label_matches("main", "mainx"));
  EXPECT_FALSE(window_label_matches("m*x", "main"));
}

TEST(BridgeMessages, ParseCallsAndRefuseMalformedOnes) {
  auto call =
      parse_bridge_call(R"({"cmd":"open_external_url","args":{"url":"https://a"},"origin":"corvel://localhost"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "open_external_url");
  EXPECT_EQ(call->origin, "corvel://localhost");
  EXPECT_EQ(std::get<Json>(call->payload), Json::parse(R"({"url":"https://a"})"));

  // A "bytes" array takes the place of "args" and arrives as raw bytes; 0 and 255 are the ends of
  // the accepted range.
  auto bytes = parse_bridge_call(R"({"cmd":"mcp_call","bytes":[0,255,7]})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->payload), (std::vector<std::uint8_t>{0, 255, 7}));

  // Missing arguments read as an empty object, so a command can look up its arguments without a
  // special case.
  auto no_args = parse_bridge_call(R"({"cmd":"is_desktop"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(std::get<Json>(no_args->payload), Json::object());

  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes inside the texts; 256 and -1 lie just outside the byte range.
  for (const std::string& bad :
       {""s, "null"s, "[]"s, "{"s, R"({"cmd":5})"s, R"({"args":{}})"s, R"({"cmd":"x","bytes":[256]})"s,
        R"({"cmd":"x","bytes":[-1]})"s, R"({"cmd":"x","bytes":"abc"})"s,
        // The message is read whole: nothing may follow it but white space.
        "{\"cmd\":\"is_desktop\"}\0{\"not json"s, "{\"cmd\":\"is_desktop\"}\0"s, "{\"cmd\":\"is_desktop\"\0}"s,
        R"({"cmd":"is_desktop"}{"cmd":"is_desktop"})"s, R"({"cmd":"is_desktop"} x)"s}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    auto parsed = parse_bridge_call(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), kMalformedCall);
  }
}

TEST(BridgeMessages, EnvelopesAreAsciiAndSurviveInvalidUtf8) {
  // The keys come back as b, a: a Record keeps the order in which they were written.
  EXPECT_EQ(reply_envelope(Answer(Record::parse(R"({"b":1,"a":2})"))), R"({"ok":true,"value":{"b":1,"a":2}})");
  EXPECT_EQ(reply_envelope(Answer(tl::unexpected(Record("No.")))), R"({"ok":false,"error":"No."})");
  // The valid two-byte sequence becomes an ASCII escape, while the stray byte 0xff is replaced by
  // U+FFFD and does not make the answer fail.
  EXPECT_EQ(reply_envelope(Answer(Record("caf\xc3\xa9 \xff"))), R"({"ok":true,"value":"caf\u00e9 \ufffd"})");
  EXPECT_EQ(to_page_json(Record("\u2028")), R"("\u2028")");
}

}  // namespace
}  // namespace corvel::shell
