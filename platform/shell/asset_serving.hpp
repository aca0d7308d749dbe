#pragma once
// How the shell serves the embedded assets, and the texts that the asset build step and the
// shell share.
//
// The build step (corvel-assets) writes every inline <script> element of an HTML page with
// nonce="<kScriptNoncePlaceholder>" and every inline <style> element with
// nonce="<kStyleNoncePlaceholder>". When the shell serves that page it replaces each placeholder
// with a fresh random nonce for that one response and adds "'nonce-<value>'" for each to
// script-src or style-src of the page's Content-Security-Policy header, together with the
// table's script hashes and the page's own inline-script hashes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace corvel::shell {

// The placeholders that the build step writes into the pages (exact texts, ASCII).
inline constexpr std::string_view kScriptNoncePlaceholder = "__CORVEL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__CORVEL_STYLE_NONCE__";

// The origin under which the window loads the embedded assets: scheme "corvel", host
// "localhost". The start page "app.html" is corvel://localhost/app.html.
inline constexpr std::string_view kAssetScheme = "corvel";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "corvel://localhost";

// Whether an address is one of this origin's pages ("corvel://localhost/…").
inline bool is_asset_address(std::string_view uri) {
  return uri.starts_with(kAssetOrigin) && uri.substr(kAssetOrigin.size()).starts_with("/");
}

// One response of the asset scheme.
struct ServedAsset {
  std::string media_type;               // "text/html; charset=utf-8", "text/javascript", ...
  std::string body;                     // the decompressed bytes (nonces filled in for HTML)
  std::string content_security_policy;  // set for HTML pages only
};

// Gives one fresh nonce per call (base64 of random bytes).
using NonceSource = std::function<std::string()>;

// 16 bytes from getrandom, written as standard padded Base64 (24 characters).
std::string random_nonce();

// The asset key of a request path: the query and the fragment removed, one trailing "/"
// dropped. "/app.js?v=1#x" -> "/app.js"; "/" -> "".
std::string asset_key_of(std::string_view request_path);

// The media type of a key by its extension; nothing for an extension the shell does not serve.
std::string media_type_of(std::string_view key);

// The page policy: `policy` with the sources added to script-src and style-src (a directive
// that is missing is appended with just those sources).
std::string page_policy(std::string_view policy, const std::vector<std::string>& script_sources,
                        const std::vector<std::string>& style_sources);

// Decompresses one raw Brotli stream; nothing when it does not decode.
std::optional<std::string> brotli_decode(const std::uint8_t* data, std::size_t size);

// Serves one request of the asset scheme by its path alone; nothing means "not found" (no such
// asset, an unknown extension, or a stream that does not decompress).
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view policy,
                                       std::string_view request_path, const NonceSource& nonce);

}  // namespace corvel::shell
