#include "shell/args.hpp"

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

Invocation call_with(Payload payload) { return Invocation("cmd", std::move(payload), nullptr); }

struct StringCase {
  const char* name;
  const char* args;
  const char* expected;  // value, or the refusal text
  bool ok;
};

class TakeString : public ::testing::TestWithParam<StringCase> {};

TEST_P(TakeString, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto call = call_with(Json::parse(c.args));
  auto value = take_string(call, "open_external_url", "url");
  ASSERT_EQ(value.has_value(), c.ok) << (value ? *value : value.error());
  EXPECT_EQ(c.ok ? *value : value.error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeString,
    ::testing::Values(StringCase{"present", R"({"url":"https://a.example/"})", "https://a.example/", true},
                      StringCase{"missing", R"({})",
                                 "invalid args `url` for command `open_external_url`: command open_external_url "
                                 "missing required key url",
                                 false},
                      StringCase{"not_an_object", R"([1,2])",
                                 "invalid args `url` for command `open_external_url`: command open_external_url "
                                 "missing required key url",
                                 false},
                      StringCase{"number", R"({"url":5})",
                                 "invalid args `url` for command `open_external_url`: invalid type: integer "
                                 "`5`, expected a string",
                                 false},
                      StringCase{"null", R"({"url":null})",
                                 "invalid args `url` for command `open_external_url`: invalid type: null, "
                                 "expected a string",
                                 false},
                      StringCase{"object", R"({"url":{}})",
                                 "invalid args `url` for command `open_external_url`: invalid type: map, "
                                 "expected a string",
                                 false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TakeString, BytesPayloadIsRefusedWithItsReason) {
  auto call = call_with(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(take_string(call, "mcp_connect", "name").error(),
            "invalid args `name` for command `mcp_connect`: command mcp_connect expected a value "
            "for key name but the IPC call used a bytes payload");
}

struct LeaseCase {
  const char* name;
  const char* args;
  bool ok;
  std::optional<std::uint64_t> value;
};

class TakeOptionalU64 : public ::testing::TestWithParam<LeaseCase> {};

TEST_P(TakeOptionalU64, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto call = call_with(Json::parse(c.args));
  auto value = take_optional_u64(call, "desktop_control_start", "leaseSeconds");
  ASSERT_EQ(value.has_value(), c.ok) << (value ? "" : value.error());
  if (c.ok) {
    EXPECT_EQ(*value, c.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeOptionalU64,
                         ::testing::Values(LeaseCase{"absent", "{}", true, std::nullopt},
                                           LeaseCase{"null", R"({"leaseSeconds":null})", true, std::nullopt},
                                           LeaseCase{"zero", R"({"leaseSeconds":0})", true, 0},
                                           LeaseCase{"max", R"({"leaseSeconds":18446744073709551615})", true,
                                                     18446744073709551615ull},
                                           LeaseCase{"too_big", R"({"leaseSeconds":18446744073709551616})", false, {}},
                                           LeaseCase{"negative", R"({"leaseSeconds":-1})", false, {}},
                                           LeaseCase{"fraction", R"({"leaseSeconds":60.5})", false, {}},
                                           LeaseCase{"whole_float", R"({"leaseSeconds":60.0})", false, {}},
                                           LeaseCase{"exponent", R"({"leaseSeconds":6e1})", false, {}},
                                           LeaseCase{"string", R"({"leaseSeconds":"60"})", false, {}},
                                           LeaseCase{"bool", R"({"leaseSeconds":true})", false, {}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A value built in code (a signed integer) reads like the same number parsed from the page.
TEST(TakeOptionalU64, SignedNonNegativeIntegerIsAccepted) {
  auto call = call_with(Json{{"leaseSeconds", 60}});
  EXPECT_EQ(*take_optional_u64(call, "desktop_control_start", "leaseSeconds"), std::optional<std::uint64_t>{60});
  auto negative = call_with(Json{{"leaseSeconds", -60}});
  EXPECT_FALSE(take_optional_u64(negative, "desktop_control_start", "leaseSeconds").has_value());
}

TEST(TakeAny, NullIsAValueButMissingIsRefused) {
  auto with_null = call_with(Json::parse(R"({"args":null})"));
  ASSERT_TRUE(take_any(with_null, "mcp_call", "args").has_value());
  EXPECT_TRUE(take_any(with_null, "mcp_call", "args")->is_null());
  auto without = call_with(Json::parse("{}"));
  EXPECT_EQ(take_any(without, "mcp_call", "args").error(),
            "invalid args `args` for command `mcp_call`: command mcp_call missing required key args");
}

TEST(Invocation, DroppedUnansweredRejects) {
  std::optional<Answer> got;
  {
    Invocation call("x", Json::object(), [&](Answer a) { got = std::move(a); });
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), Record(kDroppedAnswer));
}

TEST(Invocation, AnswersOnlyOnce) {
  int answers = 0;
  Invocation call("x", Json::object(), [&](Answer) { ++answers; });
  call.resolve(true);
  call.reject_with_text("late");
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace corvel::shell
