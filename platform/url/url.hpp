#pragma once
// A URL parser that follows the WHATWG URL Standard's basic URL parser, for absolute URLs.
//
//   auto url = corvel::url::parse("HTTPS://Example.COM");   // -> href() "https://example.com/"
//
// What it does: the Standard's clean-up of the input (leading and trailing C0 controls and spaces
// dropped, tabs and newlines removed), schemes, credentials, hosts (domains through IDNA, IPv4,
// IPv6, opaque hosts), ports, paths (dot segments, Windows drive letters of file URLs), queries and
// fragments with the Standard's percent-encode sets, and the serialization.
//
// What it leaves out: a base URL is only honoured when its path is opaque (for example
// "about:blank"), so "#x" against such a base works and any other relative input fails; relative
// references against a hierarchical base are not resolved. No setters, no state override.
//
// Domains that are plain ASCII and hold no "xn--" label are lower-cased as the Standard does;
// every other domain goes through UTS #46 with the Standard's settings (ICU).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace corvel::url {

// The host of a URL: a domain or opaque host (its ASCII text), an IPv4 address, an IPv6 address
// (eight 16-bit pieces), or the empty host (file URLs).
struct Ipv4 {
  std::uint32_t address{0};
};
struct Ipv6 {
  std::uint16_t pieces[8]{};
};
using Host = std::variant<std::string, Ipv4, Ipv6>;

std::string serialize_host(const Host& host);

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;
  // Either an opaque path (one text) or a list of segments.
  bool opaque_path{false};
  std::string opaque;
  std::vector<std::string> segments;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The serialization ("href").
  std::string href() const;

  // The Standard's component getters.
  std::string protocol() const;  // "https:"
  std::string host_text() const;  // hostname and ":port" when a port is set
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?query"
  std::string hash() const;    // "" or "#fragment"
};

// Why a text is not a URL (a short technical description).
struct ParseError {
  std::string reason;
};

// Parses `input` as an absolute URL. With `base`, only a base with an opaque path is honoured (see
// above).
tl::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

}  // namespace corvel::url
