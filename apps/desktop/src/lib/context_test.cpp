// The compiled-in application context: every value of its tables, the policy text, the
// allow-list, the updater settings, the window icon and the embedded assets it takes over.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "lib/context.hpp"

namespace corvel {
namespace {

// Builds the context once for the whole suite and gives the tests a const view, so they can run in
// any order without affecting each other.
class ContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { context_ = new shell::AppContext(build_app_context(embedded_asset_table())); }
  static void TearDownTestSuite() { delete context_; }
  static const shell::AppContext& context() { return *context_; }

 private:
  static shell::AppContext* context_;
};
// Null until SetUpTestSuite has run, so context() may be called only from within a test of this
// suite.
shell::AppContext* ContextTest::context_ = nullptr;

TEST_F(ContextTest, PackageAndConfiguration) {
  const auto& p = context().package;
  EXPECT_EQ(p.name, "Corvel");
  EXPECT_EQ(p.version, "0.5.0");
  EXPECT_EQ((std::array<unsigned, 3>{p.major, p.minor, p.patch}), (std::array<unsigned, 3>{0, 5, 0}));
  EXPECT_EQ(p.authors, "Corvel");
  // The space after \x94 ends the hex escape; a hex digit placed directly there would be read as
  // part of it.
  EXPECT_EQ(p.description, "Corvel \xE2\x80\x94 AI answers worth trusting");
  // Counts bytes, not characters: 7 before the dash, 3 for the dash in UTF-8 and 26 after it.
  EXPECT_EQ(p.description.size(), 36u);
  EXPECT_EQ(p.package_name, "corvel");
  EXPECT_EQ(context().product_name, "Corvel");
  EXPECT_EQ(context().version, "0.5.0");
  EXPECT_EQ(context().identifier, "app.halvoreen.desktop");
  // Comparing whole vectors also fixes the order of the entries.
  EXPECT_EQ(context().bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_EQ(context().frontend_files,
            (std::vector<std::string>{"../../site/app.html", "../../site/app.js", "../../site/app.css",
                                      "../../site/app-studio.css", "../../site/style.css", "ui/config.js",
                                      "ui/desktop-support.html", "ui/desktop-support.js", "../../site/mark.png",
                                      "../../site/favicon.png", "../../site/apple-touch-icon.png",
                                      "../../site/icons.svg"}));
  // front() on an empty vector is undefined, so this has to stop the test first.
  ASSERT_FALSE(context().bridge_scripts.empty());
  EXPECT_EQ(context().bridge_scripts.front(), "core");
}

// The bundle icons the context names are files of the desktop program's folder, each in the
// container and size its name says.
TEST_F(ContextTest, BundleIconsExistInTheirFormats) {
  // Binary mode keeps line-end bytes as they are. A file that cannot be opened reads as empty text
  // and then fails the size check below.
  auto read = [](const std::string& name) {
    std::ifstream file(std::string(CORVEL_DESKTOP_DIR) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  auto big_endian = [](const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    // The cast to unsigned char stops bytes from 0x80 up from being sign-extended. The bytes 00 00
    // 01 00 give 256.
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
  };
  // "@2x" means double density, so the file named 128x128@2x is 256 pixels wide.
  const std::map<std::string, std::uint32_t> png_sizes = {{"icons/32x32.png", 32},
                                                          {"icons/128x128.png", 128},
                                                          {"icons/128x128@2x.png", 256}};
  for (const auto& name : context().bundle_icons) {
    SCOPED_TRACE(name);
    const std::string bytes = read(name);
    // A PNG's width and height end at byte 24: 8 bytes of signature, 4 of chunk length, 4 of chunk
    // type, then two numbers of 4 bytes. The fixed offsets below rely on this.
    ASSERT_GE(bytes.size(), 24u);
    if (auto png = png_sizes.find(name); png != png_sizes.end()) {
      EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      EXPECT_EQ(big_endian(bytes, 16), png->second);  // IHDR width
      EXPECT_EQ(big_endian(bytes, 20), png->second);  // IHDR height
    } else if (name.ends_with(".icns")) {
      EXPECT_EQ(bytes.substr(0, 4), "icns");
      // The length in an icns header covers the whole file, header included, so a truncated file
      // is noticed.
      EXPECT_EQ(big_endian(bytes, 4), bytes.size());
    } else {
      ASSERT_TRUE(name.ends_with(".ico"));
      // The explicit length is needed because the text starts with a zero byte; without it the
      // string would be empty.
      EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4));  // reserved, type 1: icon
      EXPECT_GT(static_cast<unsigned char>(bytes[4]), 0);         // at least one image
    }
  }
}

TEST_F(ContextTest, OneMainWindow) {
  // Must stop the test on failure, since the next line takes element 0.
  ASSERT_EQ(context().windows.size(), 1u);
  const auto& w = context().windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "app.html");
  EXPECT_EQ(w.title, "Corvel");
  EXPECT_EQ(w.width, 1100.0);
  EXPECT_EQ(w.height, 760.0);
  EXPECT_EQ(w.min_width, 380.0);
  EXPECT_EQ(w.min_height, 480.0);
  // No upper limit is set, so the window may grow freely beyond its minimum size.
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
}

TEST_F(ContextTest, SecurityPolicyHasTheEightDirectivesInOrder) {
  std::vector<std::string> directives;
  const std::string& policy = context().security_policy;
  // Cuts the policy at each "; ". At the last directive find gives npos, so substr takes the rest
  // and the loop ends; a trailing separator would show up as an extra empty directive.
  for (std::size_t start = 0;;) {
    const auto end = policy.find("; ", start);
    directives.push_back(policy.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  // The expected connect-src gains a space and the API origin only when one is configured, so the
  // test holds for either build setting.
  const std::string api(build_settings::kApiUrl);
  EXPECT_EQ(directives, (std::vector<std::string>{
                            "default-src 'self'",
                            "base-uri 'none'",
                            "object-src 'none'",
                            "frame-ancestors 'none'",
                            "script-src 'self'",
                            "style-src 'self' 'unsafe-inline'",
                            "img-src 'self' data:",
                            "connect-src 'self'" + (api.empty() ? "" : " " + api),
                        }));
}

TEST_F(ContextTest, UpdaterSettings) {
  const auto& plugins = context().plugins;
  ASSERT_EQ(plugins.size(), 1u);
  const auto& updater = plugins.at("updater");
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({std::string(build_settings::kReleaseFeedUrl)}));
  const std::string feed = updater.at("endpoints")[0];
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(feed.rfind("https://", 0), 0u);
  // The suffix is 37 characters long. Asking for more than 37 requires a host before it and also
  // keeps the subtraction from wrapping on a short text.
  EXPECT_TRUE(feed.size() > 37 && feed.substr(feed.size() - 37) == "/releases/latest/download/latest.json");
  EXPECT_EQ(updater.at("pubkey"), std::string(build_settings::kUpdaterPubkey));
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(updater.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
}

TEST_F(ContextTest, AllowListGrantsTheNineDefaultFamiliesToMainOnly) {
  const auto& allowed = context().allowed_commands;
  // The sum of the per-family counts below: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28.
  EXPECT_EQ(allowed.size(), 92u);
  std::map<std::string, int> per_family;
  std::set<std::string> names;
  for (const auto& command : allowed) {
    ++per_family[command.family];
    // insert reports false for a name already present, so a command listed twice within a family
    // fails here. The same command in two families is fine, because the family is part of the key.
    EXPECT_TRUE(names.insert(command.family + ":" + command.command).second) << "twice: " << command.command;
    EXPECT_EQ(command.window_pattern, "main");
    EXPECT_TRUE(command.local_only);
    // Nothing that creates, moves, resizes, shows, hides or closes a window.
    if (command.family == "window" || command.family == "webview") {
      // The words are searched anywhere in the name. "is_closable" passes because it does not
      // contain "close", and "toggle_maximize" contains none of them. The menu and tray families
      // are left out because they do have "set_" commands.
      for (const char* word : {"create", "close", "destroy", "set_", "show", "hide", "start_"}) {
        EXPECT_EQ(command.command.find(word), std::string::npos) << command.command;
      }
    }
  }
  // A family missing from the list or added to it changes the map's keys, so this catches more
  // than wrong counts.
  EXPECT_EQ(per_family, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));
  for (const char* needed : {"event:listen", "event:unlisten", "app:version"}) {
    EXPECT_EQ(names.count(needed), 1u) << needed;
  }
}

// The icon: 4096 bytes; transparent outside the rounded tile, white on the tile, dark on the
// balloon's outline and the letter.
TEST_F(ContextTest, WindowIcon) {
  const auto& icon = context().window_icon_rgba;
  ASSERT_EQ(icon.size(), 4096u);
  EXPECT_EQ(context().window_icon_width, 32u);
  EXPECT_EQ(context().window_icon_height, 32u);
  auto pixel = [&](int x, int y) {
    // Rows run from the top with 4 bytes per pixel: (6, 14) starts at byte (14 * 32 + 6) * 4 =
    // 1816. The order is red, green, blue, alpha.
    const auto* p = &icon[static_cast<std::size_t>((y * 32 + x) * 4)];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  for (auto corner : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    // Only alpha is compared, since the colour of a fully transparent pixel is not seen.
    EXPECT_EQ(pixel(corner.first, corner.second)[3], 0);
  }
  EXPECT_EQ(pixel(16, 3), (std::array<int, 4>{255, 255, 255, 255}));  // tile above the balloon
  EXPECT_EQ(pixel(9, 11), (std::array<int, 4>{255, 255, 255, 255}));  // inside the balloon
  // A limit on red instead of an exact colour leaves room for smoothed edges.
  EXPECT_LT(pixel(6, 14)[0], 64);                                     // the balloon's left edge
  EXPECT_LT(pixel(12, 14)[0], 64);                                    // the letter's stroke
  EXPECT_EQ(pixel(6, 14)[3], 255);
}

TEST_F(ContextTest, TakesOverTheAssetTable) {
  const auto& assets = context().assets;
  // One entry for each of the twelve front-end files listed in the context.
  EXPECT_EQ(assets.entries.size(), 12u);
  EXPECT_NE(assets.find("/app.html"), nullptr);
  EXPECT_EQ(assets.find("/index.html"), nullptr);
  // Neither "/" nor "/index.html" stands in for the start page; it is found only under its full
  // name.
  EXPECT_EQ(assets.find("/"), nullptr);
  EXPECT_EQ(assets.script_hashes.size(), 3u);
}

TEST(ContextBuilderThread, GivesBackTheContext) {
  // The builder takes ownership of its table, so this test makes a new one and does not touch the
  // suite's context.
  const auto built = context_builder_thread(embedded_asset_table());
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->assets.entries.size(), 12u);
  EXPECT_EQ(built->identifier, "app.halvoreen.desktop");
}

}  // namespace
}  // namespace corvel
