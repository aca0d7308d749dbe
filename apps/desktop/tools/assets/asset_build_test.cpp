// The asset build step: page processing, script hashes, templates, settings, and the embedded
// table that the build wrote with it.

#include <fstream>
#include <iterator>

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "asset_build.hpp"
#include "lib/context.hpp"
#include "lib/frontend_files.hpp"

namespace corvel::assets {
namespace {

// Tests the asset build step from two sides. Small in-memory inputs pin down hashing, page
// rewriting, template escaping and the setting checks; the EmbeddedTable tests then take the table
// linked into this binary and compare it with a fresh build_assets run over the desktop folder.
// Both that run and the setting checks start from the JSON file at CORVEL_SETTINGS_JSON, so the
// comparison holds only while the table was generated from the same settings and inputs. Entries
// are matched by position and compared after Brotli decompression.
Settings default_settings() {
  std::ifstream file(CORVEL_SETTINGS_JSON);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto settings = read_settings(text);
  // A non-fatal check, because gtest's ASSERT macros work only in functions that return void. If
  // the file does not parse, the test is marked as failed and goes on with an empty map.
  EXPECT_TRUE(settings.has_value());
  return settings.value_or(Settings{});
}

// Streams one entry through the decoder in steps of up to 64 KiB, so the decompressed length need
// not be known in advance. A bad stream still returns what was decoded so far, and the failure is
// reported with the asset's key.
std::string decompress(const shell::Asset& asset) {
  std::string out;
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  const std::uint8_t* next_in = asset.brotli;
  std::size_t available_in = asset.size;
  // This start value only lets the loop begin. The whole input is offered from the first call, so
  // a result that asks for more input means a truncated stream; it ends the loop as an error does
  // and fails the check below.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[65536];
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    // The decoder moves next_in and lowers available_in itself, so the next round goes on where
    // this one stopped, while the output pair is set afresh in each round.
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out is the space left unused: if 5536 of the 65536 bytes remain, 60000 are
    // appended. This happens before the result is tested, so the last, partly filled buffer is
    // kept.
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS) << asset.key;
  return out;
}

TEST(ScriptHash, IsTheSha256OfTheLfText) {
  // The known SHA-256 of empty input, which pins the digest, the padded Base64 and the surrounding
  // quotes without relying on the code under test.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const std::string lf = "\"use strict\";\nconsole.log(1);\n";
  const std::string crlf = "\"use strict\";\r\nconsole.log(1);\r\n";
  EXPECT_EQ(script_hash(crlf), script_hash(lf));
  // 8 characters for the opening quote and "sha256-", 44 for the Base64 of 32 bytes with its
  // padding, and 1 for the closing quote make 53.
  EXPECT_EQ(script_hash(lf).size(), 53u);
  // A lone CR is not a line ending pair and stays part of the text.
  EXPECT_NE(script_hash("a\rb"), script_hash("a\nb"));
}

// One input page with its exact output and the number of hashes it should yield. The name becomes
// part of the test's name, so gtest needs it unique in the list and made of letters, digits or
// underscores.
struct PageCase {
  const char* name;
  std::string source;
  std::string expected;
  int inline_scripts;
};

class PageProcessing : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageProcessing, WritesThePageBack) {
  const auto& c = GetParam();
  // TAG holds characters with a meaning in HTML, so the Settings case can show that a value is
  // escaped on insertion and not pasted in raw.
  Settings settings{{"SUPPORT_EMAIL", "help@example.com"}, {"TAG", "a<b&\"c\""}};
  const auto page = process_page(c.source, settings);
  // Must be an ASSERT: the lines below dereference the page, which does not exist after an error.
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->html, c.expected);
  EXPECT_EQ(page->inline_script_hashes.size(), static_cast<std::size_t>(c.inline_scripts));
}

// The comparison is byte for byte. An old unquoted nonce gives way to the quoted placeholder while
// the capitals of the tag stay; a style tag inside a script body is plain text; a ">" within
// quotes does not end a tag. In LineEndings the lone CR at the end also becomes LF, which
// script_hash does not do. "@media x@" stays because it does not have the form of a placeholder.
INSTANTIATE_TEST_SUITE_P(
    Pages, PageProcessing,
    ::testing::Values(PageCase{"InlineStyle", "<style>p{}</style>",
                               "<style nonce=\"__CORVEL_STYLE_NONCE__\">p{}</style>", 0},
                      PageCase{"StyleWithAttributes", "<STYLE media=\"screen\" nonce=old>p{}</STYLE>",
                               "<STYLE media=\"screen\" nonce=\"__CORVEL_STYLE_NONCE__\">p{}</STYLE>", 0},
                      PageCase{"ScriptFileUntouched", "<script src=\"/app.js?v=7e23ffb8\"></script>",
                               "<script src=\"/app.js?v=7e23ffb8\"></script>", 0},
                      PageCase{"InlineScript", "<script>let a = '<style>';</script>",
                               "<script nonce=\"__CORVEL_SCRIPT_NONCE__\">let a = '<style>';</script>", 1},
                      PageCase{"QuotedGreaterThan", "<style title=\"a>b\">x</style>",
                               "<style title=\"a>b\" nonce=\"__CORVEL_STYLE_NONCE__\">x</style>", 0},
                      PageCase{"CommentLeftAlone", "<!-- <style> --><p>", "<!-- <style> --><p>", 0},
                      PageCase{"OtherTagsLeftAlone", "<styles><scripts x>", "<styles><scripts x>", 0},
                      PageCase{"LineEndings", "<p>\r\n<style>\r\np{}\r\n</style>\r",
                               "<p>\n<style nonce=\"__CORVEL_STYLE_NONCE__\">\np{}\n</style>\n", 0},
                      PageCase{"Settings", "<a href=\"mailto:@SUPPORT_EMAIL@\">@TAG@</a> @media x@",
                               "<a href=\"mailto:help@example.com\">a&lt;b&amp;&quot;c&quot;</a> @media x@", 0}),
    [](const ::testing::TestParamInfo<PageCase>& param_info) { return std::string(param_info.param.name); });

TEST(PageProcessing, InlineScriptHashIsOverItsLfText) {
  // The hash covers everything between the opening and closing tags, line breaks included.
  // Browsers turn CR LF into LF while parsing, before they hash a script, so a hash over the raw
  // CR LF text would not match. Two scripts are used so that the order is checked as well.
  const auto page = process_page("<script>\r\na();\r\n</script><script>b()</script>", {});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->inline_script_hashes, (std::vector<std::string>{script_hash("\na();\n"), script_hash("b()")}));
}

// An element that is never closed, a quote that never ends and an unknown setting each make the
// whole page an error, so no half-rewritten page is returned.
TEST(PageProcessing, RefusesWhatItCannotWriteBack) {
  EXPECT_FALSE(process_page("<style>p{}", {}).has_value());
  EXPECT_FALSE(process_page("<script src=\"x", {}).has_value());
  EXPECT_FALSE(process_page("<p>@NOT_A_SETTING@</p>", {}).has_value());
}

TEST(ConfigTemplate, EscapesValuesAsScriptStrings) {
  const auto written = render_template("x = \"@A@\";", {{"A", "q\"\\</script>"}}, Escape::javascript_string);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, "x = \"q\\\"\\\\\\u003c/script\\u003e\";");
  EXPECT_FALSE(render_template("@B@", {{"A", ""}}, Escape::javascript_string).has_value());
}

struct SettingCase {
  const char* name;
  const char* setting;
  const char* value;
  bool valid;
};

class SettingsCheck : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SettingsCheck, AcceptsOnlyUsableForms) {
  auto settings = default_settings();
  // One value replaces or adds to the defaults. A case therefore says something about that value
  // only if the defaults pass by themselves, which DefaultsAreValidAndComplete checks.
  settings[GetParam().setting] = GetParam().value;
  EXPECT_EQ(check_settings(settings).has_value(), GetParam().valid) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsCheck,
    ::testing::Values(
        SettingCase{"ApiOrigin", "API_URL", "https://api.example.org", true},
        SettingCase{"ApiOriginWithPort", "API_URL", "https://api.example.org:8443", true},
        SettingCase{"ApiEmpty", "API_URL", "", true},
        SettingCase{"ApiLoopbackHttp", "API_URL", "http://127.0.0.1:8123", true},
        SettingCase{"ApiPlainHttp", "API_URL", "http://api.example.org", false},
        SettingCase{"ApiTrailingSlash", "API_URL", "https://api.example.org/", false},
        SettingCase{"ApiPath", "API_URL", "https://api.example.org/v1", false},
        SettingCase{"ApiCapitals", "API_URL", "https://API.example.org", false},
        SettingCase{"GoogleScriptOrigin", "GOOGLE_SCRIPT_ORIGIN", "https://accounts.example.org", true},
        SettingCase{"GoogleScriptLoopbackHttp", "GOOGLE_SCRIPT_ORIGIN", "http://127.0.0.1:8124", true},
        SettingCase{"GoogleScriptEmpty", "GOOGLE_SCRIPT_ORIGIN", "", false},
        SettingCase{"GoogleScriptPlainHttp", "GOOGLE_SCRIPT_ORIGIN", "http://accounts.example.org", false},
        SettingCase{"AppleScriptPath", "APPLE_SCRIPT_ORIGIN", "https://cdn.example.org/appleauth", false},
        SettingCase{"FeedOtherFile", "RELEASE_FEED_URL", "https://example.org/releases/latest/download/feed.json",
                    false},
        SettingCase{"FeedTemplate", "RELEASE_FEED_URL",
                    "https://example.org/{{target}}/releases/latest/download/latest.json", false},
        SettingCase{"FeedHttp", "RELEASE_FEED_URL", "http://example.org/releases/latest/download/latest.json", false},
        SettingCase{"ManualDownloadHttp", "MANUAL_DOWNLOAD_URL", "http://example.org/download", false},
        SettingCase{"MailboxWithName", "SUPPORT_EMAIL", "Help <help@example.org>", false},
        SettingCase{"ClientIdWithQuote", "GOOGLE_CLIENT_ID", "a\"b", false},
        SettingCase{"PubkeyShort", "UPDATER_PUBKEY", "dW50cnVzdGVk", false}),
    [](const ::testing::TestParamInfo<SettingCase>& param_info) { return std::string(param_info.param.name); });

TEST(SettingsCheck, DefaultsAreValidAndComplete) {
  auto settings = default_settings();
  EXPECT_TRUE(check_settings(settings).has_value());
  // The same set has just passed, so the failure below can come only from the absent key.
  settings.erase("UPDATER_PUBKEY");
  EXPECT_FALSE(check_settings(settings).has_value());
}

// The table that the build embedded: twelve entries in table order, each decompressing to what
// the build step serves, nothing for other paths, three script hashes, two pages without
// inline-script hashes.
TEST(EmbeddedTable, HoldsTheTwelveProcessedAssets) {
  const auto table = embedded_asset_table();
  const auto built = build_assets(CORVEL_DESKTOP_DIR, default_settings());
  ASSERT_TRUE(built.has_value()) << built.error();
  // Stops the test on a wrong count, before the loop indexes the twelve entries.
  ASSERT_EQ(table.entries.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(table.entries[i].key, kAssetKeysInTableOrder[i]);
    // Comparing the decompressed text keeps the test independent of the exact bytes that the
    // Brotli encoder chooses.
    EXPECT_EQ(decompress(table.entries[i]), built->entries[i].bytes) << table.entries[i].key;
  }
  // Lookup is by exact key: no default page for "/", no added leading slash, no case folding and
  // no removal of a query. A caller that holds "/app.js?v=..." has to cut the query off before it
  // asks.
  for (const char* missing : {"/index.html", "/", "", "app.html", "/app.js?v=7e23ffb8", "/APP.HTML"}) {
    EXPECT_EQ(table.find(missing), nullptr) << missing;
  }
  EXPECT_EQ(table.script_hashes, built->script_hashes);
  ASSERT_EQ(table.script_hashes.size(), 3u);
  for (const auto& hash : table.script_hashes) EXPECT_EQ(hash.size(), 53u);
  // Both pages must be present with an empty list, so adding an inline script to either one makes
  // this fail.
  EXPECT_EQ(table.page_hashes,
            (std::map<std::string, std::vector<std::string>>{{"/app.html", {}}, {"/desktop-support.html", {}}}));
}

TEST(EmbeddedTable, PagesCarryLfAndTheStyleNonce) {
  const auto table = embedded_asset_table();
  const std::string support = decompress(*table.find("/desktop-support.html"));
  const std::string chat = decompress(*table.find("/app.html"));
  EXPECT_EQ(support.find('\r'), std::string::npos);
  EXPECT_EQ(chat.find('\r'), std::string::npos);
  EXPECT_NE(support.find("<style nonce=\"__CORVEL_STYLE_NONCE__\">"), std::string::npos);
  // The chat page has no inline style element, so the placeholder that the support page must carry
  // has to be absent here.
  EXPECT_EQ(chat.find("__CORVEL_STYLE_NONCE__"), std::string::npos);
  EXPECT_EQ(support.find('@' + std::string("SUPPORT_EMAIL@")), std::string::npos);
  // Scripts keep the bytes of their sources; the hash is that of their LF text.
  const std::string app_js = decompress(*table.find("/app.js"));
  EXPECT_EQ(table.script_hashes[0], script_hash(lf_text(app_js)));
}

}  // namespace
}  // namespace corvel::assets
