// The parser against the web-platform-tests URL data (testdata/urltestdata.json): every case
// parsed without a base or against "about:blank".

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "url/url.hpp"

namespace corvel::url {
namespace {

using nlohmann::json;

json load_cases() {
  std::ifstream file(CORVEL_URL_TESTDATA);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return json::parse(text);
}

bool without_base(const json& item) {
  if (!item.is_object()) return false;
  const auto& base = item["base"];
  return base.is_null() || base == "about:blank";
}

TEST(UrlTestData, EveryCaseWithoutBaseOrAgainstAboutBlank) {
  const json cases = load_cases();
  const auto blank = parse("about:blank");
  ASSERT_TRUE(blank.has_value());
  int checked = 0;
  for (const auto& item : cases) {
    if (!without_base(item)) continue;
    const std::string input = item["input"];
    SCOPED_TRACE("input: " + json(input).dump());
    const auto parsed = parse(input, item["base"].is_null() ? nullptr : &*blank);
    ++checked;
    if (item.value("failure", false)) {
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
      continue;
    }
    if (!parsed) {
      ADD_FAILURE() << "refused: " << parsed.error().reason;
      continue;
    }
    EXPECT_EQ(parsed->href(), item["href"].get<std::string>());
    EXPECT_EQ(parsed->protocol(), item["protocol"].get<std::string>());
    EXPECT_EQ(parsed->username, item["username"].get<std::string>());
    EXPECT_EQ(parsed->password, item["password"].get<std::string>());
    EXPECT_EQ(parsed->host_text(), item["host"].get<std::string>());
    EXPECT_EQ(parsed->hostname(), item["hostname"].get<std::string>());
    EXPECT_EQ(parsed->port_text(), item["port"].get<std::string>());
    EXPECT_EQ(parsed->pathname(), item["pathname"].get<std::string>());
    EXPECT_EQ(parsed->search(), item["search"].get<std::string>());
    EXPECT_EQ(parsed->hash(), item["hash"].get<std::string>());
  }
  EXPECT_GT(checked, 390);
}

// The serialization is a fixed point: parsing an href gives the same href.
TEST(UrlTestData, SerializationReparsesToItself) {
  for (const auto& item : load_cases()) {
    if (!without_base(item) || item.value("failure", false)) continue;
    const auto parsed = parse(item["input"].get<std::string>());
    if (!parsed) continue;  // "#x" needs its base
    const auto again = parse(parsed->href());
    ASSERT_TRUE(again.has_value()) << parsed->href();
    EXPECT_EQ(again->href(), parsed->href());
  }
}

// Which domains go through IDNA: plain ASCII without an "xn--" label is lower-cased by the
// Standard's own rule; the rest through UTS #46 with the Standard's settings, which keep symbols
// and emoji, hyphens anywhere and labels of any length, and refuse what the bidi and joiner rules
// refuse.
struct HostCase {
  const char* input;
  const char* href;  // nullptr: refused
};

TEST(UrlHosts, AsciiAndInternationalDomains) {
  const HostCase cases[] = {
      {"http://-Start-.EXAMPLE/", "http://-start-.example/"},
      {"http://ab--cd.example/", "http://ab--cd.example/"},
      {"https://B\xc3\xbc" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
      {"https://xn--a.example/", nullptr},
      {"https://i\xe2\x9d\xa4.ws/", "https://xn--i-7iq.ws/"},
      {"https://\xf0\x9f\x92\xa9.la/", "https://xn--ls8h.la/"},
      {"https://xn--ls8h.la/", "https://xn--ls8h.la/"},
      {"https://%e2%98%83.example/", "https://xn--n3h.example/"},
      {"https://-b\xc3\xbc" "cher-.example/", "https://xn---bcher--o2a.example/"},
      {"https://b\xc3\xbc" "cher..example/", "https://xn--bcher-kva..example/"},
      {"https://b\xc3\xbc" "cher-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example/",
       "https://xn--bcher-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-0uh.example/"},
      {"https://a\xe2\x80\x8d" "b.example/", nullptr},
      {"https://\xd7\x90" "a.example/", nullptr},
      {"https://xn--xn---3ra.example/", nullptr},
      {"https://b\xc3\xbc" "cher%00.example/", nullptr},
      {"https://exa%41mple.com/", "https://exaample.com/"},
      {"https://exa%mple.com/", nullptr},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[::ffff:192.0.2.1]/", "http://[::ffff:c000:201]/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
      EXPECT_EQ(parsed->href(), c.href);
    }
  }
}

}  // namespace
}  // namespace corvel::url
