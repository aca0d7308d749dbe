// Pure rules of the client: the lines it writes, how it reads lines, the output cap, tool
// summaries, answer texts and the server's environment.
#include <optional>

#include <gtest/gtest.h>

#include "mcp/messages.hpp"
#include "mcp/server.hpp"
#include "mcp/text.hpp"
#include "mcp/tools.hpp"

namespace corvel::mcp {
namespace {

// Compares whole lines byte for byte, so a different key order, an added space or a missing final
// line feed fails here even where the JSON would mean the same.
TEST(MessagesTest, HandshakeLinesAreExact) {
  EXPECT_EQ(to_line(make_request(1, "initialize", initialize_params())),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"corvel-desktop","version":"0.5.0"},"protocolVersion":"2024-11-05"}})"
            "\n");
  EXPECT_EQ(to_line(initialized_notification()), R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"
                                                 "\n");
  EXPECT_EQ(to_line(make_request(2, "tools/list", Json::object())),
            R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"
            "\n");
}

TEST(MessagesTest, ToolCallKeepsArgumentsAndSortsKeys) {
  // The input has "z" before "a" and a line feed inside a string. On the way out the keys are
  // sorted, the line feed stays escaped so the message remains one line, and the é is written as
  // UTF-8, not as an escape.
  Json args = Json::parse(R"({"z":1,"a":"é\n"})");
  EXPECT_EQ(
      to_line(make_request(7, "tools/call", tool_call_params("b__c", args))),
      "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"a\":\"é\\n\",\"z\":1},"
      "\"name\":\"b__c\"}}\n");
  // Null arguments are passed on as null and are not turned into an empty object.
  EXPECT_EQ(compact(tool_call_params("t", nullptr)), R"({"arguments":null,"name":"t"})");
}

// A line and what parse_line makes of it. The fault is compared only when expected is empty, and
// its default of not_json covers most refusals.
struct LineCase {
  const char* name;
  std::string line;
  std::optional<std::string> expected;  // the value's compact text, or nothing when the line gives none
  LineFault fault = LineFault::not_json;
};
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The two unclosed cases differ in which rule breaks first. In a run of "[" each bracket may
// legally follow the last, so the reader reaches the depth limit and reports over_limit. In a run
// of "{" the second one is already a syntax error, since an object needs a key there, so the depth
// is never reached and the fault is not_json.
const LineCase kLineCases[] = {
    {"object_with_newline", "{\"id\":1}\n", R"({"id":1})"},
    {"crlf", "{\"id\":1}\r\n", R"({"id":1})"},
    {"unicode_white_space_trimmed", "\xE2\x80\x83[1]\xC2\xA0\xE3\x80\x80\n", "[1]"},
    {"any_value", "\"text\"\n", R"("text")"},
    {"empty", "\n", std::nullopt},
    {"only_spaces", "   \n", std::nullopt},
    {"log_text", "server ready\n", std::nullopt},
    {"two_values", "{} {}\n", std::nullopt},
    {"invalid_utf8", "\"\xFF\"\n", std::nullopt},
    {"byte_order_mark", "\xEF\xBB\xBF{}\n", std::nullopt},
    {"deeper_than_the_configuration_reader", nested(300), nested(300)},
    {"at_the_limit", nested(kLineDepthLimit), nested(kLineDepthLimit)},
    {"past_the_limit", nested(kLineDepthLimit + 1), std::nullopt, LineFault::over_limit},
    {"past_the_limit_and_never_closed", std::string(100'000, '{'), std::nullopt, LineFault::not_json},
    {"unclosed_past_the_limit", std::string(100'000, '['), std::nullopt, LineFault::over_limit},
};

class ParseLineTest : public ::testing::TestWithParam<LineCase> {};

// A refusal must carry the right fault and not just be a refusal. An accepted value is compared
// through compact, so white space around it in the line does not count.
TEST_P(ParseLineTest, ReadsOneValuePerLine) {
  const auto& c = GetParam();
  auto value = parse_line(c.line);
  if (!c.expected) {
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), c.fault);
  } else {
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(compact(*value), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(MessagesTest, NestingUpToTheLimitIsRead) {
  // The depth of 128 is written out and not taken from kLineDepthLimit, so this check does not
  // move along when the constant changes.
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  auto value = parse_line(deepest);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(compact(*value), deepest);
}

// Equality of value is not enough: 1.0 and 1e0 equal 1 but are read as floating point, and "1" is
// a string. The last two cases carry the right id and still fail, because the mere presence of
// "method", even a null one, marks a message as something other than a reply.
TEST(MessagesTest, OnlyAnUnsignedIntegerIdEqualToTheRequestMatches) {
  struct {
    const char* message;
    bool matches;
  } cases[] = {
      {R"({"id":1,"result":{}})", true},
      {R"({"id":"1","result":{}})", false},
      {R"({"id":1.0})", false},
      {R"({"id":1e0})", false},
      {R"({"id":2})", false},
      {R"({"id":-1})", false},
      {R"({"method":"ping"})", false},
      {R"([{"id":1}])", false},
      {R"({"id":null})", false},
      {R"({"id":1,"method":"ping"})", false},
      {R"({"id":1,"method":null,"result":{}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reply_to(Json::parse(c.message), 1), c.matches) << c.message;
}

TEST(TruncateOutputTest, CutsOnACharacterBoundary) {
  // Exactly kOutputCap bytes pass unchanged and unmarked. Beyond that the marker is added after
  // the kept text, so a truncated result is longer than the cap itself.
  EXPECT_EQ(truncate_output(std::string(kOutputCap, 'a')), std::string(kOutputCap, 'a'));
  EXPECT_EQ(truncate_output(std::string(100'000, 'a')), std::string(kOutputCap, 'a') + "\n[output truncated]");
  // A two-byte character straddling the cap is left out whole.
  std::string straddling = std::string(kOutputCap - 1, 'a') + "\xC3\xA9" + "tail";
  // The cap falls between the two bytes of the character, C3 inside and A9 outside, so the cut
  // moves back by one byte.
  EXPECT_EQ(truncate_output(straddling), std::string(kOutputCap - 1, 'a') + "\n[output truncated]");
  // The same with a four-byte character that starts two bytes before the cap: the cut moves back
  // by two, leaving kOutputCap - 2 bytes of text.
  std::string four = std::string(kOutputCap - 2, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(truncate_output(four), std::string(kOutputCap - 2, 'a') + "\n[output truncated]");
  EXPECT_EQ(truncate_output(""), "");
}

TEST(ToolsTest, ParsesListEntries) {
  // Seven entries, of which four survive. The one without a name, the one whose name is a number
  // and the bare string are dropped without affecting their neighbours.
  Json listed = Json::parse(R"([
    {"name":"read","description":"Reads","inputSchema":{"type":"object","b":1,"a":2},"extra":1},
    {"description":"no name"},
    {"name":5},
    "not an object",
    {"name":"plain"},
    {"name":"nullschema","inputSchema":null,"description":7},
    {"name":"read"}
  ])");
  auto tools = parse_tools(listed, "files");
  ASSERT_EQ(tools.size(), 4u);
  // The outer fields keep a fixed order starting with "name", while the keys inside the schema
  // come out sorted. Unknown members such as "extra" are left out.
  EXPECT_EQ(
      tools[0].to_json().dump(),
      R"({"name":"files__read","server":"files","tool":"read","description":"Reads","parameters":{"a":2,"b":1,"type":"object"}})");
  // An entry without inputSchema gets the schema of an object with no properties, and a missing
  // description becomes an empty string.
  EXPECT_EQ(
      tools[1].to_json().dump(),
      R"({"name":"files__plain","server":"files","tool":"plain","description":"","parameters":{"properties":{},"type":"object"}})");
  // A schema that is present but null is kept as null, unlike a missing one. The numeric
  // description is treated as if there were none.
  EXPECT_EQ(tools[2].to_json().dump(),
            R"({"name":"files__nullschema","server":"files","tool":"nullschema","description":"","parameters":null})");
  EXPECT_EQ(tools[3].name, "files__read") << "duplicates are kept";

  Json long_description = {{"name", "t"}, {"description", std::string(70'000, 'd')}};
  EXPECT_EQ(parse_tool(long_description, "s")->description, std::string(kOutputCap, 'd') + "\n[output truncated]");
}

TEST(ToolsTest, SplitsAtTheFirstDoubleUnderscore) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(split_tool_name("files__read"), Split({"files", "read"}));
  // Only the first double underscore divides, so the tool part may contain more of them.
  EXPECT_EQ(split_tool_name("a__b__c"), Split({"a", "b__c"}));
  // Either half may be empty. Only a missing separator, which includes a single underscore, gives
  // no result.
  EXPECT_EQ(split_tool_name("__t"), Split({"", "t"}));
  EXPECT_EQ(split_tool_name("s__"), Split({"s", ""}));
  EXPECT_EQ(split_tool_name("files"), std::nullopt);
  EXPECT_EQ(split_tool_name("a_b"), std::nullopt);
}

struct AnswerCase {
  const char* name;
  const char* result;
  std::string expected;
};
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

// Any content item with a string "text" counts, whatever its "type", and the texts are joined with
// line feeds. If there is none, the answer is the whole result as compact JSON, without the error
// prefix even when isError is true. Two empty texts still count as texts and give a single line
// feed. Only a JSON true in isError adds the prefix.
const AnswerCase kAnswerCases[] = {
    {"texts_joined", R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"x","text":"b"}]})", "a\nb"},
    {"error_prefixed", R"({"isError":true,"content":[{"text":"a"},{"text":"b"}]})", "The tool reported an error: a\nb"},
    {"is_error_not_true", R"({"isError":"yes","content":[{"text":"a"}]})", "a"},
    {"empty_content", R"({"z":1,"content":[],"a":2})", R"({"a":2,"content":[],"z":1})"},
    {"no_content", R"({"b":true,"a":null})", R"({"a":null,"b":true})"},
    {"error_without_text", R"({"isError":true,"content":[{"type":"image"}]})",
     R"({"content":[{"type":"image"}],"isError":true})"},
    {"two_empty_texts", R"({"content":[{"text":""},{"text":""}]})", "\n"},
    {"content_not_array", R"({"content":{"text":"a"}})", R"({"content":{"text":"a"}})"},
    {"non_object_result", "null", "null"},
    {"text_not_string", R"({"content":[{"text":5}]})", R"({"content":[{"text":5}]})"},
};

class ToolAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ToolAnswerTest, TurnsTheResultIntoOneText) {
  EXPECT_EQ(tool_answer(Json::parse(GetParam().result)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolAnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ToolsTest, AnswersAreCappedAfterThePrefix) {
  // The nested braces build an object whose "content" is an array holding one object with a "text"
  // member.
  Json big = {{"content", {{{"text", std::string(100'000, 'x')}}}}};
  EXPECT_EQ(tool_answer(big), std::string(kOutputCap, 'x') + "\n[output truncated]");
  big["isError"] = true;
  std::string prefix = "The tool reported an error: ";
  // The prefix uses up part of the cap: it is 28 bytes long, so 28 fewer bytes of the tool's text
  // remain before the marker.
  EXPECT_EQ(tool_answer(big), prefix + std::string(kOutputCap - prefix.size(), 'x') + "\n[output truncated]");
  Json exact = {{"content", {{{"text", std::string(kOutputCap, 'y')}}}}};
  EXPECT_EQ(tool_answer(exact), std::string(kOutputCap, 'y'));
}

TEST(ServerEnvironmentTest, CopiesTheListedVariablesThenTheEntry) {
  // The entries are deliberately out of order and include a variable that must not be passed on.
  // The expected list shows that the order comes from the function's own list of names, not from
  // the host.
  const auto host = os::EnvSnapshot::from_entries(
      {"LC_ALL=C", "SECRET=s", "PATH=/usr/bin", "HOME=/root", "TMPDIR=/tmp", "LANG=C.UTF-8", "Path=/elsewhere"});
  EXPECT_EQ(server_environment(host, {}),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root", "TMPDIR=/tmp", "LANG=C.UTF-8", "LC_ALL=C"}));

  // Names compare case-sensitively, as this host compares them: "Path" is a variable of its own.
  auto env = server_environment(host, {{"HOME", "/srv"}, {"Path", "/mine"}});
  // HOME is replaced where it stands, in second place, while the new name "Path" goes to the end.
  // The host's own "Path" does not appear, as it is not a listed name.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "HOME=/srv", "TMPDIR=/tmp", "LANG=C.UTF-8", "LC_ALL=C",
                                           "Path=/mine"}));
  // Listed variables that the host lacks are left out and not passed on with empty values.
  EXPECT_TRUE(server_environment(os::EnvSnapshot(), {}).empty());
}

}  // namespace
}  // namespace corvel::mcp
