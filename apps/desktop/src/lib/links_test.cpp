// The external-link policy: which texts reach the opener, in which normalised form, and the
// sentence of every refusal.

#include <future>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "lib/dispatch.hpp"
#include "lib/links.hpp"
#include "log/log.hpp"
#include "shell/testing/fake_app.hpp"

namespace corvel {
namespace {

constexpr const char* kNoHost = "That web link has no host.";
constexpr const char* kNotValid = "That link is not a valid URL.";
constexpr const char* kNotOrdinary = "Corvel only opens ordinary web and email links.";

struct LinkCase {
  const char* name;
  std::string url;
  const char* opened;   // what the opener receives; nullptr when refused
  const char* refusal;  // the sentence when refused
};

class LinkPolicy : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkPolicy, OpensTheNormalisedFormOrRefuses) {
  const auto& c = GetParam();
  shell::testing::FakeApp app;
  const auto result = open_external_url(app, c.url);
  const auto opened = app.recording_opener().opened();
  if (c.opened != nullptr) {
    EXPECT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], c.opened);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.refusal);
    EXPECT_TRUE(opened.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkPolicy,
    ::testing::Values(
        // The host pre-check on the text as received.
        LinkCase{"HttpsPrefixAlone", "https://", nullptr, kNoHost},
        LinkCase{"HttpPrefixAlone", "http://", nullptr, kNoHost},
        LinkCase{"ThirdSlash", "https:///example.com/", nullptr, kNoHost},
        LinkCase{"HttpThirdSlash", "http:///example.com", nullptr, kNoHost},
        LinkCase{"FragmentAfterPrefix", "https://#top", nullptr, kNoHost},
        LinkCase{"QueryAfterPrefix", "http://?q=1", nullptr, kNoHost},
        // Capital schemes skip the pre-check; the parser decides.
        LinkCase{"CapitalPrefixAlone", "HTTPS://", nullptr, kNotValid},
        LinkCase{"CapitalFragmentAfterPrefix", "HTTP://#top", nullptr, kNotValid},
        LinkCase{"CapitalThirdSlash", "HTTPS:///example.com/a", "https://example.com/a", nullptr},
        // Normalised forms.
        LinkCase{"NoSlashes", "https:example.com", "https://example.com/", nullptr},
        LinkCase{"NoPath", "https://example.com", "https://example.com/", nullptr},
        LinkCase{"UpperCaseHost", "http://EXAMPLE.com:80/a/../b?x#y", "http://example.com/b?x#y", nullptr},
        LinkCase{"Backslashes", "https:\\\\example.com\\a", "https://example.com/a", nullptr},
        LinkCase{"LeadingBlanks", "  https://example.com/a b ", "https://example.com/a%20b", nullptr},
        LinkCase{"LeadingTab", "\thttps://example.com/", "https://example.com/", nullptr},
        LinkCase{"TabsAndNewlinesInside", "https://exa\tmple.com/\npath", "https://example.com/path", nullptr},
        LinkCase{"InternationalHost",
                 "https://B\xc3\xbc"
                 "cher.example/",
                 "https://xn--bcher-kva.example/", nullptr},
        LinkCase{"SymbolHost", "https://i\xe2\x9d\xa4.ws/", "https://xn--i-7iq.ws/", nullptr},
        LinkCase{"EmojiHost", "https://\xf0\x9f\x92\xa9.la/", "https://xn--ls8h.la/", nullptr},
        LinkCase{"EmojiHostInAscii", "https://xn--ls8h.la/", "https://xn--ls8h.la/", nullptr},
        LinkCase{"Ipv6Host", "http://[::1]:8080/x", "http://[::1]:8080/x", nullptr},
        // E-mail links need no host.
        LinkCase{"Mailto", "mailto:support@example.com", "mailto:support@example.com", nullptr},
        LinkCase{"MailtoCapitalScheme", "MAILTO:Support@Example.com?subject=Hi there",
                 "mailto:Support@Example.com?subject=Hi%20there", nullptr},
        // Not URLs.
        LinkCase{"Empty", "", nullptr, kNotValid}, LinkCase{"Words", "not a link", nullptr, kNotValid},
        LinkCase{"RelativePath", "/app.html", nullptr, kNotValid},
        LinkCase{"SpaceInHost", "https://exa mple.com/", nullptr, kNotValid},
        LinkCase{"PortOutOfRange", "https://example.com:65536/", nullptr, kNotValid},
        LinkCase{"BadIpv4", "http://1.2.3.256/", nullptr, kNotValid},
        // Credentials and other schemes.
        LinkCase{"UserName", "https://user@example.com/", nullptr, kNotOrdinary},
        LinkCase{"Password", "https://:secret@example.com/", nullptr, kNotOrdinary},
        LinkCase{"UserAndPassword", "http://user:secret@example.com/", nullptr, kNotOrdinary},
        LinkCase{"MailtoWithAuthority", "mailto://user:secret@example.com", nullptr, kNotOrdinary},
        LinkCase{"File", "file:///etc/passwd", nullptr, kNotOrdinary},
        LinkCase{"Ftp", "ftp://example.com/", nullptr, kNotOrdinary},
        LinkCase{"Tel", "tel:+15550100", nullptr, kNotOrdinary},
        LinkCase{"Data", "data:text/html,<b>hi</b>", nullptr, kNotOrdinary},
        LinkCase{"Javascript", "javascript:alert(1)", nullptr, kNotOrdinary},
        LinkCase{"WebSocket", "wss://example.com/", nullptr, kNotOrdinary}),
    [](const ::testing::TestParamInfo<LinkCase>& param_info) { return std::string(param_info.param.name); });

// A failed hand-over is refused with its own sentence and leaves one warning record for target
// corvel_lib, which the facade drops (no sink, level off) unless a test attaches one.
TEST(LinkOpenerFailure, RefusesAndWritesTheWarningRecord) {
  auto logger = log::target("corvel_lib");
  EXPECT_EQ(logger->level(), spdlog::level::off);
  EXPECT_TRUE(logger->sinks().empty());

  std::ostringstream records;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(records);
  sink->set_pattern("%l|%n|%v");
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::warn);

  shell::testing::FakeApp app;
  app.recording_opener().fail_with("no handler for scheme https");
  const auto result = open_external_url(app, "https://example.com");

  logger->set_level(spdlog::level::off);
  logger->sinks().clear();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Corvel could not open that link.");
  EXPECT_EQ(app.recording_opener().opened(), std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(records.str(), "warning|corvel_lib|could not open external URL: no handler for scheme https\n");
}

// Through the dispatcher: an accepted link answers null; a refusal answers the plain sentence.
TEST(LinkCommand, AnswersNullOrTheSentence) {
  shell::testing::FakeApp app;
  auto call = [&](shell::Json args) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto future = promise->get_future();
    shell::Invocation invocation("open_external_url", std::move(args),
                                 [promise](shell::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(dispatch_command(invocation, app));
    return future.get();
  };
  const auto opened = call({{"url", "https://example.com"}});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->is_null());
  const auto refused = call({{"url", "ftp://example.com"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kNotOrdinary);
}

}  // namespace
}  // namespace corvel
