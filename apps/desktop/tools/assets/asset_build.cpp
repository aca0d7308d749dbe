#include "asset_build.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include <brotli/encode.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "lib/frontend_files.hpp"
#include "url/url.hpp"

namespace corvel::assets {
namespace {

tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

const char* const kRequiredSettings[] = {
    "API_URL",       "GOOGLE_CLIENT_ID",    "APPLE_SERVICES_ID", "GOOGLE_SCRIPT_ORIGIN", "APPLE_SCRIPT_ORIGIN",
    "SUPPORT_EMAIL", "MANUAL_DOWNLOAD_URL", "RELEASE_FEED_URL",  "UPDATER_PUBKEY"};

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool only_of(std::string_view text, std::string_view allowed_punctuation) {
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && allowed_punctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An https URL written in its normalised form.
tl::expected<url::Url, std::string> normalised_https(const std::string& name, const std::string& value) {
  auto parsed = url::parse(value);
  if (!parsed) return fail(name + " is not a URL: " + parsed.error().reason);
  if (parsed->scheme != "https") return fail(name + " must be an https URL");
  if (!parsed->username.empty() || !parsed->password.empty()) return fail(name + " must hold no credentials");
  if (parsed->href() != value) return fail(name + " must be written in its normalised form: " + parsed->href());
  return std::move(*parsed);
}

// An https origin in normalised form, without path or trailing slash (plain http only for a
// loopback test server).
tl::expected<void, std::string> check_origin(const std::string& name, const std::string& value, bool may_be_empty) {
  if (value.empty()) {
    if (may_be_empty) return {};
    return fail(name + " must not be empty");
  }
  auto parsed = url::parse(value);
  if (!parsed) return fail(name + " is not a URL: " + parsed.error().reason);
  const std::string host = parsed->hostname();
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && loopback)) {
    return fail(name + " must be an https origin (plain http only for a loopback test server)");
  }
  if (parsed->href() != value + "/" || !parsed->username.empty() || !parsed->password.empty()) {
    return fail(name + " must be an origin in normalised form, without path or trailing slash: " + value);
  }
  return {};
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

tl::expected<void, std::string> check_pubkey(const std::string& value) {
  const std::string name = "UPDATER_PUBKEY";
  if (value.size() != 152) return fail(name + " must be 152 characters (Base64 of a minisign public-key file)");
  const auto file = base64_decode(value);
  if (!file) return fail(name + " is not Base64");
  const auto first_newline = file->find('\n');
  if (file->rfind("untrusted comment: ", 0) != 0 || first_newline == std::string::npos) {
    return fail(name + " does not hold a minisign public-key file");
  }
  std::string key_line = file->substr(first_newline + 1);
  if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
  const auto key = base64_decode(key_line);
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") {
    return fail(name + " does not hold an Ed25519 minisign public key");
  }
  return {};
}

void append_escaped(std::string& out, std::string_view value, Escape escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (escape == Escape::html) {
      switch (ch) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          out.push_back(ch);
      }
    } else if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || ch == '<' || ch == '>' || ch == '\'') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot read " + path.string());
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return fail("cannot read " + path.string());
  return text;
}

tl::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) return fail("cannot write " + path.string());
  return {};
}

bool iequals_at(std::string_view text, std::size_t at, std::string_view lower) {
  if (at + lower.size() > text.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::size_t ifind(std::string_view text, std::string_view lower, std::size_t from) {
  for (std::size_t i = from; i + lower.size() <= text.size(); ++i) {
    if (iequals_at(text, i, lower)) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct Attribute {
  std::string raw;   // with its leading white space
  std::string name;  // lower case
};

// Reads the attributes of a start tag from `at` (just after the tag name) up to its ">"; `at`
// ends on the ">". Nothing when the tag does not end.
std::optional<std::vector<Attribute>> read_attributes(std::string_view html, std::size_t& at, std::string& tail) {
  std::vector<Attribute> attributes;
  while (at < html.size()) {
    const std::size_t start = at;
    while (at < html.size() && is_space(html[at])) ++at;
    if (at >= html.size()) return std::nullopt;
    if (html[at] == '>') {
      tail = std::string(html.substr(start, at - start));
      return attributes;
    }
    if (html[at] == '/' && at + 1 < html.size() && html[at + 1] == '>') {
      tail = std::string(html.substr(start, at - start)) + "/";
      ++at;
      return attributes;
    }
    Attribute attribute;
    while (at < html.size() && !is_space(html[at]) && html[at] != '>' && html[at] != '=' &&
           !(html[at] == '/' && at + 1 < html.size() && html[at + 1] == '>')) {
      char c = html[at++];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      attribute.name.push_back(c);
    }
    std::size_t probe = at;
    while (probe < html.size() && is_space(html[probe])) ++probe;
    if (probe < html.size() && html[probe] == '=') {
      at = probe + 1;
      while (at < html.size() && is_space(html[at])) ++at;
      if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        const auto close = html.find(html[at], at + 1);
        if (close == std::string_view::npos) return std::nullopt;
        at = close + 1;
      } else {
        while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
      }
    }
    if (attribute.name.empty()) ++at;  // a stray character: keep it as it is
    attribute.raw = std::string(html.substr(start, at - start));
    attributes.push_back(std::move(attribute));
  }
  return std::nullopt;
}

}  // namespace

tl::expected<Settings, std::string> read_settings(std::string_view json_text) {
  const auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail("the settings file is not a JSON object");
  Settings settings;
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) return fail("setting " + name + " is not a string");
    settings[name] = value.get<std::string>();
  }
  return settings;
}

tl::expected<void, std::string> check_settings(const Settings& settings) {
  for (const char* name : kRequiredSettings) {
    if (settings.count(name) == 0) return fail(std::string("setting ") + name + " is missing");
  }
  if (auto checked = check_origin("API_URL", settings.at("API_URL"), true); !checked) return checked;
  for (const char* name : {"GOOGLE_SCRIPT_ORIGIN", "APPLE_SCRIPT_ORIGIN"}) {
    if (auto checked = check_origin(name, settings.at(name), false); !checked) return checked;
  }
  const std::string& feed = settings.at("RELEASE_FEED_URL");
  if (auto checked = normalised_https("RELEASE_FEED_URL", feed); !checked) return tl::unexpected(checked.error());
  if (!ends_with(feed, "/releases/latest/download/latest.json") || feed.find("{{") != std::string::npos) {
    return fail("RELEASE_FEED_URL must end in /releases/latest/download/latest.json and hold no template variable");
  }
  const std::string& manual = settings.at("MANUAL_DOWNLOAD_URL");
  if (auto checked = normalised_https("MANUAL_DOWNLOAD_URL", manual); !checked) {
    return tl::unexpected(checked.error());
  }
  const std::string& mail = settings.at("SUPPORT_EMAIL");
  const auto at = mail.find('@');
  if (at == std::string::npos || at == 0 || !only_of(mail.substr(0, at), "._%+-") ||
      mail.find('@', at + 1) != std::string::npos || mail.size() == at + 1 || !only_of(mail.substr(at + 1), ".-")) {
    return fail("SUPPORT_EMAIL must be a plain mailbox address (local@domain)");
  }
  for (const char* name : {"GOOGLE_CLIENT_ID", "APPLE_SERVICES_ID"}) {
    if (!only_of(settings.at(name), "._-"))
      return fail(std::string(name) + " may hold only letters, digits, '.', '_' and '-'");
  }
  return check_pubkey(settings.at("UPDATER_PUBKEY"));
}

std::string api_origin(const Settings& settings) {
  const auto found = settings.find("API_URL");
  return found == settings.end() ? std::string() : found->second;
}

std::string lf_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string script_hash(std::string_view text) {
  const std::string lf = lf_text(text);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(lf.data()), lf.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

tl::expected<std::string, std::string> render_template(std::string_view text, const Settings& settings, Escape escape) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '@' && i + 1 < text.size() && text[i + 1] >= 'A' && text[i + 1] <= 'Z') {
      std::size_t end = i + 1;
      while (end < text.size() &&
             ((text[end] >= 'A' && text[end] <= 'Z') || (text[end] >= '0' && text[end] <= '9') || text[end] == '_')) {
        ++end;
      }
      if (end < text.size() && text[end] == '@') {
        const std::string name(text.substr(i + 1, end - i - 1));
        const auto found = settings.find(name);
        if (found == settings.end()) return fail("unknown placeholder @" + name + "@");
        append_escaped(out, found->second, escape);
        i = end + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

tl::expected<ProcessedPage, std::string> process_page(std::string_view source, const Settings& settings) {
  std::string lf;
  lf.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      lf.push_back('\n');
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      lf.push_back(source[i]);
    }
  }
  auto rendered = render_template(lf, settings, Escape::html);
  if (!rendered) return tl::unexpected(rendered.error());
  const std::string_view html = *rendered;

  ProcessedPage page;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html.compare(i, 4, "<!--") == 0) {
      const auto end = html.find("-->", i + 4);
      const std::size_t stop = end == std::string_view::npos ? html.size() : end + 3;
      page.html.append(html.substr(i, stop - i));
      i = stop;
      continue;
    }
    const bool script = iequals_at(html, i, "<script");
    const bool style = !script && iequals_at(html, i, "<style");
    const std::size_t name_end = i + (script ? 7 : 6);
    if ((script || style) && name_end < html.size() &&
        (is_space(html[name_end]) || html[name_end] == '>' || html[name_end] == '/')) {
      std::size_t at = name_end;
      std::string tail;
      auto attributes = read_attributes(html, at, tail);
      if (!attributes) return fail("an unterminated <script> or <style> tag");
      bool has_src = false;
      for (const auto& attribute : *attributes) has_src = has_src || attribute.name == "src";
      const bool inline_element = style || !has_src;
      page.html.append(html.substr(i, name_end - i));
      for (const auto& attribute : *attributes) {
        if (!(inline_element && attribute.name == "nonce")) page.html += attribute.raw;
      }
      if (inline_element) {
        page.html += " nonce=\"";
        page.html += script ? kScriptNoncePlaceholder : kStyleNoncePlaceholder;
        page.html += "\"";
      }
      page.html += tail;
      page.html += '>';
      i = at + 1;
      const auto close = ifind(html, script ? "</script" : "</style", i);
      if (close == std::string_view::npos) return fail("a <script> or <style> element without its end tag");
      const auto content = html.substr(i, close - i);
      if (script && inline_element) page.inline_script_hashes.push_back(script_hash(content));
      page.html.append(content);
      i = close;
      page.html.append(html.substr(i, 2));  // "</"; the rest of the end tag is copied as text
      i += 2;
      continue;
    }
    page.html.push_back(html[i++]);
  }
  return page;
}

std::vector<std::uint8_t> brotli_compress(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data())) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string media_type_of(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html; charset=utf-8";
  if (ends_with(key, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(key, ".css")) return "text/css; charset=utf-8";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".png")) return "image/png";
  return "application/octet-stream";
}

tl::expected<BuiltAssets, std::string> build_assets(const std::filesystem::path& desktop_dir,
                                                    const Settings& settings) {
  if (sodium_init() < 0) return fail("libsodium could not start");
  std::map<std::string, BuiltAsset, std::less<>> by_key;
  BuiltAssets built;
  for (std::string_view input : kFrontendFiles) {
    BuiltAsset asset;
    asset.key = "/" + std::string(file_name_of(input));
    asset.input = std::string(input);
    if (input == "ui/config.js") {
      auto text = read_file(desktop_dir / kConfigTemplate);
      if (!text) return tl::unexpected(text.error());
      auto written = render_template(*text, settings, Escape::javascript_string);
      if (!written) return fail(std::string(kConfigTemplate) + ": " + written.error());
      asset.bytes = std::move(*written);
    } else {
      auto bytes = read_file(desktop_dir / input);
      if (!bytes) return tl::unexpected(bytes.error());
      asset.bytes = std::move(*bytes);
    }
    if (ends_with(asset.key, ".html")) {
      auto page = process_page(asset.bytes, settings);
      if (!page) return fail(asset.input + ": " + page.error());
      asset.bytes = std::move(page->html);
      built.page_hashes[asset.key] = std::move(page->inline_script_hashes);
    } else if (ends_with(asset.key, ".js")) {
      built.script_hashes.push_back(script_hash(asset.bytes));
    }
    by_key[asset.key] = std::move(asset);
  }
  for (std::string_view key : kAssetKeysInTableOrder) {
    auto found = by_key.find(key);
    if (found == by_key.end()) return fail("no input for " + std::string(key));
    built.entries.push_back(std::move(found->second));
  }
  return built;
}

std::string emit_table_source(const BuiltAssets& assets) {
  std::ostringstream out;
  auto quoted = [](std::string_view text) { return nlohmann::json(std::string(text)).dump(); };
  out << "// Written by corvel-assets at build time: the embedded web content. Do not edit.\n"
         "#include \"lib/context.hpp\"\n\n"
         "#include <cstdint>\n\n"
         "namespace corvel {\nnamespace {\n\n";
  for (std::size_t n = 0; n < assets.entries.size(); ++n) {
    const auto compressed = brotli_compress(assets.entries[n].bytes);
    out << "// " << assets.entries[n].key << ": " << assets.entries[n].bytes.size() << " bytes, " << compressed.size()
        << " compressed\n";
    out << "constexpr std::uint8_t kAsset" << n << "[] = {";
    for (std::size_t i = 0; i < compressed.size(); ++i) {
      if (i % 24 == 0) out << "\n   ";
      out << ' ' << static_cast<unsigned>(compressed[i]) << ',';
    }
    out << "\n};\n\n";
  }
  out << "}  // namespace\n\nshell::AssetTable embedded_asset_table() {\n  shell::AssetTable table;\n"
         "  table.entries = {\n";
  for (std::size_t n = 0; n < assets.entries.size(); ++n) {
    out << "      {" << quoted(assets.entries[n].key) << ", kAsset" << n << ", sizeof kAsset" << n << "},\n";
  }
  out << "  };\n  table.script_hashes = {\n";
  for (const auto& hash : assets.script_hashes) out << "      " << quoted(hash) << ",\n";
  out << "  };\n";
  for (const auto& [page, hashes] : assets.page_hashes) {
    out << "  table.page_hashes[" << quoted(page) << "] = {";
    for (const auto& hash : hashes) out << quoted(hash) << ", ";
    out << "};\n";
  }
  out << "  return table;\n}\n\n}  // namespace corvel\n";
  return out.str();
}

tl::expected<void, std::string> write_manifest(const BuiltAssets& assets, const std::filesystem::path& out_dir,
                                               std::string_view policy) {
  std::error_code error;
  std::filesystem::create_directories(out_dir / "files", error);
  if (error) return fail("cannot create " + (out_dir / "files").string() + ": " + error.message());
  const auto folder = std::filesystem::absolute(out_dir, error);
  if (error) return fail("cannot resolve " + out_dir.string() + ": " + error.message());
  nlohmann::ordered_json manifest;
  manifest["assets"] = nlohmann::ordered_json::array();
  for (const auto& asset : assets.entries) {
    const auto file = folder / "files" / asset.key.substr(1);
    if (auto written = write_file(file, asset.bytes); !written) return written;
    manifest["assets"].push_back(
        {{"key", asset.key}, {"mediaType", media_type_of(asset.key)}, {"file", file.string()}});
  }
  manifest["policy"] = std::string(policy);
  manifest["scriptHashes"] = assets.script_hashes;
  manifest["pageHashes"] = nlohmann::ordered_json::object();
  for (const auto& asset : assets.entries) {
    const auto hashes = assets.page_hashes.find(asset.key);
    if (hashes != assets.page_hashes.end()) manifest["pageHashes"][asset.key] = hashes->second;
  }
  manifest["scriptNoncePlaceholder"] = std::string(kScriptNoncePlaceholder);
  manifest["styleNoncePlaceholder"] = std::string(kStyleNoncePlaceholder);
  return write_file(folder / "manifest.json",
                    manifest.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

}  // namespace corvel::assets
