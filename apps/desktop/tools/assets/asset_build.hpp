#pragma once
// The asset build step of the desktop program (the `corvel-assets` tool): reads the twelve
// front-end inputs, processes the two HTML pages, hashes the scripts, compresses every file with
// Brotli and emits the C++ source of the embedded asset table; also writes the public
// configuration script from its template and a served-files manifest for the page harness.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvel::assets {

// The placeholders that the shell replaces with a fresh nonce in every HTML response (the same
// texts as the shell's asset scheme uses).
inline constexpr std::string_view kScriptNoncePlaceholder = "__CORVEL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__CORVEL_STYLE_NONCE__";

// Build settings by name without the "CORVEL_" prefix ("API_URL" -> "https://api.corvel.app").
// A template names one as "@API_URL@".
using Settings = std::map<std::string, std::string>;

// Reads a JSON object of strings.
tl::expected<Settings, std::string> read_settings(std::string_view json_text);
// Checks the settings whose form matters to the program (see README.md); the error names the
// setting and what is wrong with it.
tl::expected<void, std::string> check_settings(const Settings& settings);

// The text with every CR LF pair replaced by LF.
std::string lf_text(std::string_view text);
// The policy source of a script: "'sha256-" + Base64 of the SHA-256 of its LF text + "'".
std::string script_hash(std::string_view text);

enum class Escape { javascript_string, html };
// Replaces every "@NAME@" (NAME of A-Z, 0-9 and "_", beginning with a letter) by the escaped
// setting; a name that is not a setting is an error.
tl::expected<std::string, std::string> render_template(std::string_view text, const Settings& settings, Escape escape);

struct ProcessedPage {
  std::string html;                               // LF line endings, nonce placeholders set
  std::vector<std::string> inline_script_hashes;  // in document order
};
// Writes an HTML page back with LF line endings, settings filled in, and the nonce placeholder in
// the `nonce` attribute of every inline <style> and inline <script> element (a <script> with a
// `src` attribute is not inline); records the hash of every inline script.
tl::expected<ProcessedPage, std::string> process_page(std::string_view html, const Settings& settings);

// One raw Brotli stream (quality 11).
std::vector<std::uint8_t> brotli_compress(std::string_view bytes);

// The media type under which the shell serves a key, by its extension.
std::string media_type_of(std::string_view key);

struct BuiltAsset {
  std::string key;    // "/app.html"
  std::string input;  // "../../site/app.html"
  std::string bytes;  // what is served: the processed page, the written config.js, or the input
};

struct BuiltAssets {
  std::vector<BuiltAsset> entries;         // in table order
  std::vector<std::string> script_hashes;  // app.js, config.js, desktop-support.js
  std::map<std::string, std::vector<std::string>> page_hashes;
};

// Reads and processes the inputs below `desktop_dir` (the desktop program's folder; config.js is
// written from ui/config.template.js).
tl::expected<BuiltAssets, std::string> build_assets(const std::filesystem::path& desktop_dir, const Settings& settings);

// The C++ source that defines corvel::embedded_asset_table() (declared in lib/context.hpp).
std::string emit_table_source(const BuiltAssets& assets);

// Writes every served file into `out_dir` and `out_dir`/manifest.json.
tl::expected<void, std::string> write_manifest(const BuiltAssets& assets, const std::filesystem::path& out_dir,
                                               std::string_view policy);

// The hosted API origin of the settings (the API URL is an origin), or "" when it is empty.
std::string api_origin(const Settings& settings);

}  // namespace corvel::assets
