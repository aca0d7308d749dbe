#include "shell/asset_serving.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <brotli/decode.h>

#include "os/random.hpp"

namespace corvel::shell {
namespace {

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t chunk = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) chunk |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) chunk |= data[i + 2];
    out.push_back(kBase64[(chunk >> 18) & 63]);
    out.push_back(kBase64[(chunk >> 12) & 63]);
    out.push_back(i + 1 < size ? kBase64[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? kBase64[chunk & 63] : '=');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Replaces every occurrence of `placeholder` in `page` with a fresh nonce and collects the
// matching "'nonce-…'" sources.
void fill_nonces(std::string& page, std::string_view placeholder, const NonceSource& nonce,
                 std::vector<std::string>& sources) {
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    std::string value = nonce();
    page.replace(at, placeholder.size(), value);
    at += value.size();
    sources.push_back("'nonce-" + value + "'");
  }
}

}  // namespace

std::string random_nonce() {
  std::array<std::byte, 16> bytes{};
  if (auto filled = os::fill_random(bytes); !filled) {
    // Without a random source no page can be served safely.
    std::fprintf(stderr, "fatal: the system random source failed: %s\n", filled.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string asset_key_of(std::string_view request_path) {
  std::size_t end = request_path.find_first_of("?#");
  std::string_view path = request_path.substr(0, end);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string media_type_of(std::string_view key) {
  std::size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  return {};
}

std::string page_policy(std::string_view policy, const std::vector<std::string>& script_sources,
                        const std::vector<std::string>& style_sources) {
  std::vector<std::string> directives;
  bool saw_script = false;
  bool saw_style = false;
  auto with_sources = [](std::string directive, const std::vector<std::string>& sources) {
    for (const auto& source : sources) directive += " " + source;
    return directive;
  };
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = trim(policy.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    std::string_view name = directive.substr(0, directive.find(' '));
    if (name == "script-src") {
      saw_script = true;
      directives.push_back(with_sources(std::string(directive), script_sources));
    } else if (name == "style-src") {
      saw_style = true;
      directives.push_back(with_sources(std::string(directive), style_sources));
    } else {
      directives.emplace_back(directive);
    }
  }
  if (!saw_script && !script_sources.empty()) directives.push_back(with_sources("script-src", script_sources));
  if (!saw_style && !style_sources.empty()) directives.push_back(with_sources("style-src", style_sources));
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

std::optional<std::string> brotli_decode(const std::uint8_t* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 16384> buffer{};
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that stops early (NEEDS_MORE_INPUT) or carries bytes after its end is broken.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view policy, std::string_view request_path,
                                       const NonceSource& nonce) {
  std::string key = asset_key_of(request_path);
  const Asset* asset = table.find(key);
  if (asset == nullptr) return std::nullopt;
  std::string media_type = media_type_of(key);
  if (media_type.empty()) return std::nullopt;
  auto body = brotli_decode(asset->brotli, asset->size);
  if (!body) return std::nullopt;

  ServedAsset served{std::move(media_type), std::move(*body), {}};
  if (served.media_type.starts_with("text/html")) {
    std::vector<std::string> script_sources = table.script_hashes;
    if (auto page = table.page_hashes.find(key); page != table.page_hashes.end()) {
      script_sources.insert(script_sources.end(), page->second.begin(), page->second.end());
    }
    std::vector<std::string> style_sources;
    fill_nonces(served.body, kScriptNoncePlaceholder, nonce, script_sources);
    fill_nonces(served.body, kStyleNoncePlaceholder, nonce, style_sources);
    served.content_security_policy = page_policy(policy, script_sources, style_sources);
  }
  return served;
}

}  // namespace corvel::shell
