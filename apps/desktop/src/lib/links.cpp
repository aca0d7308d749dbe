#include "lib/links.hpp"

#include <optional>
#include <string_view>

#include "lib/link_texts.hpp"
#include "log/log.hpp"
#include "url/url.hpp"

namespace corvel {
namespace {

tl::unexpected<std::string> refuse(std::string_view sentence) { return tl::unexpected(std::string(sentence)); }

// The text right after a lower-case "https://" or "http://" prefix, compared byte for byte; nothing
// when the text begins with neither.
std::optional<std::string_view> after_web_prefix(std::string_view text) {
  for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
    if (text.substr(0, prefix.size()) == prefix) return text.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace

tl::expected<void, std::string> open_external_url(shell::App& app, const std::string& url) {
  // A host must follow the slashes as written, even where the parser would skip further slashes.
  if (const auto rest = after_web_prefix(url)) {
    if (rest->empty() || rest->front() == '#' || rest->front() == '/' || rest->front() == '?') {
      return refuse(link_texts::kNoHost);
    }
  }

  const auto parsed = url::parse(url);
  if (!parsed) return refuse(link_texts::kNotValidUrl);

  const bool web = (parsed->scheme == "https" || parsed->scheme == "http") && parsed->host.has_value();
  if (!web && parsed->scheme != "mailto") return refuse(link_texts::kNotOrdinaryLink);
  if (!parsed->username.empty() || !parsed->password.empty()) return refuse(link_texts::kNotOrdinaryLink);

  // The normalised form goes to the opener, never the text as received.
  const auto opened = app.opener().open(parsed->href());
  if (!opened) {
    log::target(std::string(link_texts::kLogTarget))->warn(link_texts::kOpenFailedRecord, opened.error());
    return refuse(link_texts::kCouldNotOpen);
  }
  return {};
}

}  // namespace corvel
