/*
 * Checks the way from a request path to a served asset: the lookup, decompression, the nonces and
 * the page policy. The fixture compresses small texts into an AssetTable and passes it to
 * serve_asset with a counting nonce source, so bodies and policies can be compared as exact texts.
 * The remaining tests use a table of their own or call page_policy, random_nonce and brotli_decode
 * directly. A table entry only points at its key and bytes, so their owners must outlive the
 * calls.
 */
#include "shell/asset_serving.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <deque>
#include <regex>
#include <set>

namespace corvel::shell {
namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  // `size` went in as the buffer's capacity and came back as the stream's length. Without the cut,
  // the unused tail would count as trailing bytes, which brotli_decode is expected to refuse.
  out.resize(size);
  return out;
}

const std::string kPolicy =
    "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' https://api.example";
const std::string kHashA = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
const std::string kHashB = "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='";

// A small table shaped like the program's: two pages, a script, a style sheet, images.
class AssetTableFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/app.html", "<!doctype html><title>chat</title><script src=\"/app.js?v=1\"></script>\n");
    add("/desktop-support.html",
        std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) + "\">p{}</style><p>support</p>");
    add("/app.js", "console.log(1);\r\n");
    add("/style.css", "body{}\r\n");
    add("/icons.svg", "<svg/>");
    add("/mark.png", std::string("\x89PNG\r\n\x1a\n", 8));
    add("/notes.txt", "plain");
    // Skips compress(), so the key is found and the request fails only at decompression.
    table.entries.push_back({"/broken.js", broken.data(), broken.size()});
    table.script_hashes = {kHashA, kHashB};
    // Both pages are listed without hashes of their own, so the policies expected below hold just
    // the two table hashes.
    table.page_hashes = {{"/app.html", {}}, {"/desktop-support.html", {}}};
  }
  void add(std::string_view key, const std::string& text) {
    storage.push_back(compress(text));
    keys.emplace_back(key);
    table.entries.push_back({keys.back(), storage.back().data(), storage.back().size()});
  }
  // The counter goes up before use: the first nonce is "n1", and `nonces` tells how many were
  // drawn so far.
  std::optional<ServedAsset> serve(std::string_view path) {
    return serve_asset(table, kPolicy, path, [this] { return "n" + std::to_string(++nonces); });
  }

  // Entries view these copies, so they must stay put while add() appends. A deque's push_back
  // leaves its elements in place; a growing vector would move short strings and leave their views
  // dangling.
  std::deque<std::vector<std::uint8_t>> storage;
  std::deque<std::string> keys;
  std::vector<std::uint8_t> broken{0x1b, 0x02, 0x00};
  AssetTable table;
  int nonces = 0;
};

struct LookupCase {
  const char* path;
  const char* key;  // nullptr: not found
  const char* media_type;
};

// At most one trailing slash is dropped: "/app.js/" becomes "/app.js" and is found, while
// "/app.js//" becomes "/app.js/", which matches no entry. Keys compare exactly, so another case or
// a missing leading slash finds nothing.
TEST_F(AssetTableFixture, FindsAssetsByPathAlone) {
  const LookupCase cases[] = {
      {"/app.js", "/app.js", "text/javascript; charset=utf-8"},
      {"/app.js?v=7e23ffb8", "/app.js", "text/javascript; charset=utf-8"},
      {"/app.js#frag", "/app.js", "text/javascript; charset=utf-8"},
      {"/app.js/", "/app.js", "text/javascript; charset=utf-8"},
      {"/app.js?v=1#x", "/app.js", "text/javascript; charset=utf-8"},
      {"/style.css?v=e10cb4ae", "/style.css", "text/css; charset=utf-8"},
      {"/icons.svg?v=1ecf69ed#icon-send", "/icons.svg", "image/svg+xml"},
      {"/mark.png", "/mark.png", "image/png"},
      {"/app.html", "/app.html", "text/html; charset=utf-8"},
      {"/", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"/index.html", nullptr, nullptr},
      {"/APP.JS", nullptr, nullptr},
      {"/app.js//", nullptr, nullptr},
      {"app.js", nullptr, nullptr},
      {"/notes.txt", nullptr, nullptr},  // an extension the shell does not serve
      {"/broken.js", nullptr, nullptr},  // a stream that does not decompress
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve(c.path);
    if (c.key == nullptr) {
      EXPECT_FALSE(served.has_value());
      // A row without a key has a null media type, which must not reach the comparison below.
      continue;
    }
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->media_type, c.media_type);
  }
  EXPECT_EQ(serve("/app.js?v=7e23ffb8")->body, "console.log(1);\r\n");
  EXPECT_EQ(serve("/app.js")->body, serve("/app.js?v=other")->body);
  EXPECT_EQ(serve("/mark.png")->body, std::string("\x89PNG\r\n\x1a\n", 8));
}

// An empty policy is what makes policy_headers in gtk_shell.cpp leave the Content-Security-Policy
// header out.
TEST_F(AssetTableFixture, OnlyPagesCarryAPolicy) {
  EXPECT_EQ(serve("/app.js")->content_security_policy, "");
  EXPECT_EQ(serve("/style.css")->content_security_policy, "");
  EXPECT_NE(serve("/app.html")->content_security_policy, "");
}

// This page has no style placeholder, so style-src must stay as configured. A nonce there would
// make browsers that honour nonces ignore 'unsafe-inline' and block the page's other inline
// styles.
TEST_F(AssetTableFixture, ChatPageGetsTheHashesAndAnUnchangedStyleSource) {
  auto page = serve("/app.html");
  EXPECT_EQ(page->content_security_policy,
            "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; script-src 'self' " +
                kHashA + " " + kHashB +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' https://api.example");
  EXPECT_EQ(nonces, 0);
}

// Both paths lead to the same entry, yet the placeholder is filled anew each time: "n1", then
// "n2". A nonce must match between the body and the header of one response.
TEST_F(AssetTableFixture, EachSupportPageResponseGetsAFreshStyleNonce) {
  auto first = serve("/desktop-support.html");
  auto second = serve("/desktop-support.html?x");
  EXPECT_EQ(first->body, "<style nonce=\"n1\">p{}</style><p>support</p>");
  EXPECT_EQ(second->body, "<style nonce=\"n2\">p{}</style><p>support</p>");
  // The closing ";" in the searched text shows that the nonce is the last source of its directive.
  EXPECT_NE(first->content_security_policy.find("style-src 'self' 'unsafe-inline' 'nonce-n1';"), std::string::npos);
  EXPECT_NE(second->content_security_policy.find("style-src 'self' 'unsafe-inline' 'nonce-n2';"), std::string::npos);
  EXPECT_NE(first->content_security_policy.find("script-src 'self' " + kHashA + " " + kHashB + ";"), std::string::npos);
}

// Each placeholder draws its own nonce, even two in one page. The expected order in script-src is
// the configured sources, the table's hashes, the page's hashes, then the nonces in page order.
TEST(PagePolicy, ScriptNoncesAndPageHashesJoinScriptSrc) {
  AssetTable table;
  std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                     "\">a()</script><script nonce=\"" + std::string(kScriptNoncePlaceholder) + "\">b()</script>";
  auto bytes = compress(page);
  table.entries.push_back({"/p.html", bytes.data(), bytes.size()});
  table.script_hashes = {kHashA};
  table.page_hashes = {{"/p.html", {kHashB}}};
  int n = 0;
  auto served =
      serve_asset(table, "script-src 'self'; style-src 'self'", "/p.html", [&] { return "s" + std::to_string(++n); });
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "<script nonce=\"s1\">a()</script><script nonce=\"s2\">b()</script>");
  EXPECT_EQ(served->content_security_policy,
            "script-src 'self' " + kHashA + " " + kHashB + " 'nonce-s1' 'nonce-s2'; style-src 'self'");
}

// With no sources to add, no directive may appear: an empty script-src would allow no script at
// all, instead of falling back to default-src.
TEST(PagePolicy, AMissingDirectiveIsAppendedWithItsSources) {
  EXPECT_EQ(page_policy("default-src 'self'", {"'nonce-a'"}, {}), "default-src 'self'; script-src 'nonce-a'");
  EXPECT_EQ(page_policy("default-src 'self'", {}, {}), "default-src 'self'");
}

TEST(RandomNonce, IsFreshBase64Of16Bytes) {
  std::set<std::string> seen;
  // 16 bytes are five groups of three, giving 20 characters, and one byte left over, giving two
  // more and "==": 24 in all.
  const std::regex form("[A-Za-z0-9+/]{22}==");
  for (int i = 0; i < 64; ++i) {
    std::string nonce = random_nonce();
    EXPECT_TRUE(std::regex_match(nonce, form)) << nonce;
    seen.insert(nonce);
  }
  // The set drops duplicates, so 64 entries mean that no two nonces were equal.
  EXPECT_EQ(seen.size(), 64u);
}

// The stream must end exactly where the data ends: one byte fewer or one more is refused, and so
// is empty input with a null pointer.
TEST(BrotliDecode, RefusesTruncatedAndTrailingBytes) {
  auto good = compress("hello hello hello");
  EXPECT_EQ(brotli_decode(good.data(), good.size()), "hello hello hello");
  EXPECT_FALSE(brotli_decode(good.data(), good.size() - 1));
  good.push_back(0);
  EXPECT_FALSE(brotli_decode(good.data(), good.size()));
  EXPECT_FALSE(brotli_decode(nullptr, 0));
}

}  // namespace
}  // namespace corvel::shell
