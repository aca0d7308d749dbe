// The parser against the web-platform-tests URL data (testdata/urltestdata.json, or the release
// named by CORVEL_URL_TESTDATA in the environment): every case parsed without a base or against
// "about:blank".

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "url/url.hpp"

namespace corvel::url {
namespace {

using nlohmann::json;

// The UTF-16 code unit of the escape "\uXXXX" at `at`, if there is one.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  const auto hex = text.substr(at + 2, 4);
  unsigned unit = 0;
  const auto [end, fault] = std::from_chars(hex.data(), hex.data() + hex.size(), unit, 16);
  if (fault != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return unit;
}

// Newer releases of the data hold inputs with lone surrogates, which a URL parser receives as
// scalar values (each one U+FFFD) but which the JSON reader refuses: each such escape is written
// as "\uFFFD" first. A pair of escapes that makes one character stays as it is.
std::string lone_surrogates_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != '\\') {
      out += text[at++];
      continue;
    }
    const auto unit = escaped_unit(text, at);
    if (!unit) {  // another escape, "\\" included: copied whole
      out += text.substr(at, 2);
      at += 2;
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = escaped_unit(text, at + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out += text.substr(at, 12);
        at += 12;
        continue;
      }
    }
    out += *unit >= 0xD800 && *unit <= 0xDFFF ? std::string_view("\\uFFFD") : text.substr(at, 6);
    at += 6;
  }
  return out;
}

json read_cases(std::string_view text) { return json::parse(lone_surrogates_replaced(text)); }

json load_cases() {
  const char* named = std::getenv("CORVEL_URL_TESTDATA");
  const std::string path = named != nullptr && *named != '\0' ? named : CORVEL_URL_TESTDATA;
  std::ifstream file(path);
  EXPECT_TRUE(file) << "cannot read " << path;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return read_cases(text);
}

// A case is in scope when it has no base or "about:blank"; one with another base tests relative
// resolution, which this parser does not do.
bool without_base(const json& item) {
  if (!item.is_object()) return false;
  const json base = item.value("base", json());
  return base.is_null() || base == "about:blank";
}

void expect_parsed_as_listed(const json& item, const Url& blank) {
  const std::string input = item["input"];
  SCOPED_TRACE("input: " + json(input).dump());
  const auto parsed = parse(input, item.value("base", json()).is_null() ? nullptr : &blank);
  if (item.value("failure", false)) {
    EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
    return;
  }
  if (!parsed) {
    ADD_FAILURE() << "refused: " << parsed.error().reason;
    return;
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

TEST(UrlTestData, EveryCaseWithoutBaseOrAgainstAboutBlank) {
  const json cases = load_cases();
  ASSERT_TRUE(cases.is_array() && !cases.empty());
  const auto blank = parse("about:blank");
  ASSERT_TRUE(blank.has_value());
  bool any_in_scope = false;
  for (const auto& item : cases) {
    if (!without_base(item)) continue;
    any_in_scope = true;
    expect_parsed_as_listed(item, *blank);
  }
  EXPECT_TRUE(any_in_scope);
}

// Cases in the data's own form as newer releases write them: lone surrogates (the first case is
// the data's own), a low half alone, a high half before an ordinary escape; "\\uD800" is a
// backslash and text.
TEST(UrlTestData, LoneSurrogateEscapesAreReadAsReplacementCharacters) {
  const json cases = read_cases(R"([
    "Lone surrogates",
    {
      "input": "http://example.com/\uD800\uD801\uDFFE\uDFFF\uFDD0\uFDCF\uFDEF\uFDF0\uFFFE\uFFFF?\uD800\uD801\uDFFE\uDFFF\uFDD0\uFDCF\uFDEF\uFDF0\uFFFE\uFFFF",
      "base": null,
      "href": "http://example.com/%EF%BF%BD%F0%90%9F%BE%EF%BF%BD%EF%B7%90%EF%B7%8F%EF%B7%AF%EF%B7%B0%EF%BF%BE%EF%BF%BF?%EF%BF%BD%F0%90%9F%BE%EF%BF%BD%EF%B7%90%EF%B7%8F%EF%B7%AF%EF%B7%B0%EF%BF%BE%EF%BF%BF",
      "protocol": "http:", "username": "", "password": "", "host": "example.com", "hostname": "example.com",
      "port": "",
      "pathname": "/%EF%BF%BD%F0%90%9F%BE%EF%BF%BD%EF%B7%90%EF%B7%8F%EF%B7%AF%EF%B7%B0%EF%BF%BE%EF%BF%BF",
      "search": "?%EF%BF%BD%F0%90%9F%BE%EF%BF%BD%EF%B7%90%EF%B7%8F%EF%B7%AF%EF%B7%B0%EF%BF%BE%EF%BF%BF",
      "hash": ""
    },
    {
      "input": "http://example.com/\uDC00\uD800\u0041#\\uD800",
      "base": "about:blank",
      "href": "http://example.com/%EF%BF%BD%EF%BF%BDA#\\uD800",
      "protocol": "http:", "username": "", "password": "", "host": "example.com", "hostname": "example.com",
      "port": "", "pathname": "/%EF%BF%BD%EF%BF%BDA", "search": "", "hash": "#\\uD800"
    }
  ])");
  const auto blank = parse("about:blank");
  ASSERT_TRUE(blank.has_value());
  for (const auto& item : cases) {
    if (without_base(item)) expect_parsed_as_listed(item, *blank);
  }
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
