/*
 * Turns text into a `Url` with a state machine over decoded code points, and writes a `Url` back
 * out as text. `parse` cleans the input and hands it to a one-use `Parser`, whose `run` feeds one
 * code point at a time to `dispatch`. Each state gathers text in a buffer, commits it to the
 * result at a delimiter and picks the next state, often stepping the pointer back so that the next
 * state sees the delimiter too. The end of input is fed through as a code point of its own, which
 * lets the last component be committed. The serializers rely on components having been encoded
 * during parsing.
 */
#include "url/url.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "url/encoding.hpp"
#include "url/host.hpp"

namespace corvel::url {
namespace {

using detail::ascii_lower;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Lies above the Unicode maximum 0x10FFFF, so it cannot be mistaken for a real code point.
constexpr char32_t kEof = 0xFFFFFFFF;

tl::unexpected<ParseError> fail(std::string reason) { return tl::unexpected(ParseError{std::move(reason)}); }

struct SpecialScheme {
  std::string_view name;
  // Empty for "file", so no port number compares equal to it; elsewhere a port equal to this value
  // is dropped from the URL.
  std::optional<std::uint16_t> default_port;
};
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
}};

// The result points into the static table, so it stays valid for the life of the program; null
// means the scheme is not special.
const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& special : kSpecialSchemes) {
    if (special.name == scheme) return &special;
  }
  return nullptr;
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) &&
         (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

// Folds `text` alone, so `lower` must already be in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<char>(ascii_lower(static_cast<unsigned char>(text[i]))) != lower[i]) return false;
  }
  return true;
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || equals_ignoring_case(segment, "%2e");
}

// An escaped dot counts as a dot: ".%2E" and "%2e%2e" climb one level just as ".." does.
bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") ||
         equals_ignoring_case(segment, "%2e.") || equals_ignoring_case(segment, "%2e%2e");
}

// The Standard's clean-up: leading and trailing C0 controls and spaces dropped, then every tab
// and newline removed.
std::u32string clean_up(std::string_view text) {
  // Decoding comes first, so trimming and every later step work on whole code points, not bytes.
  // Spaces inside the text survive this function.
  std::u32string input = detail::decode_utf8(text);
  std::size_t begin = 0, end = input.size();
  while (begin < end && input[begin] <= 0x20) ++begin;
  while (end > begin && input[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = input[i];
    if (c != 0x09 && c != 0x0A && c != 0x0D) out.push_back(c);
  }
  return out;
}

std::string to_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) detail::append_utf8(out, c);
  return out;
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Holds the progress of a single parse. `run` moves the result out and nothing resets the buffers
// or flags, so each input needs a new object.
class Parser {
 public:
  Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  tl::expected<Url, ParseError> run() {
    // The pointer may step back to -1 ("start over"), so it is signed.
    const auto end = static_cast<std::ptrdiff_t>(input_.size());
    // The increment runs after each step, so a handler that does `--pointer_` has the same code
    // point handed to the new state, and one that sets -1 restarts at index 0.
    for (pointer_ = 0;; ++pointer_) {
      auto step = dispatch(at(pointer_));
      if (!step) return tl::unexpected(step.error());
      if (pointer_ >= end) break;
    }
    return std::move(url_);
  }

 private:
  char32_t at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < input_.size()) ? input_[static_cast<std::size_t>(i)]
                                                                     : kEof;
  }
  // The code points after the current one.
  bool remaining_starts_with(char32_t c) const { return at(pointer_ + 1) == c; }
  bool special() const { return special_scheme(url_.scheme) != nullptr; }
  // A backslash separates only in special URLs; elsewhere it is ordinary text.
  bool special_slash(char32_t c) const { return c == '/' || (special() && c == '\\'); }

  tl::expected<void, ParseError> dispatch(char32_t c) {
    switch (state_) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(c));
          state_ = State::scheme;
        } else {
          state_ = State::no_scheme;
          --pointer_;
        }
        return {};
      case State::scheme:
        return scheme(c);
      case State::no_scheme:
        return no_scheme(c);
      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with('/')) {
          state_ = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state_ = State::special_authority_ignore_slashes;
          --pointer_;
        }
        return {};
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --pointer_;
        }
        return {};
      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --pointer_;
        }
        return {};
      case State::authority:
        return authority(c);
      case State::host:
        return host(c);
      case State::port:
        return port(c);
      case State::file:
        url_.scheme = "file";
        url_.host = Host{std::string()};
        if (c == '/' || c == '\\') {
          state_ = State::file_slash;
        } else {
          state_ = State::path;
          --pointer_;
        }
        return {};
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = State::file_host;
        } else {
          state_ = State::path;
          --pointer_;
        }
        return {};
      case State::file_host:
        return file_host(c);
      case State::path_start:
        path_start(c);
        return {};
      case State::path:
        path(c);
        return {};
      case State::opaque_path:
        if (c == '?') {
          // Set to an empty text, not left unset, so that a bare "?" survives in `href`.
          url_.query = std::string();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::fragment;
        } else if (c != kEof) {
          detail::append_percent_encoded(url_.opaque, c, EncodeSet::c0_control);
        }
        return {};
      case State::query:
        if (c == '#') {
          url_.fragment = std::string();
          state_ = State::fragment;
        } else if (c != kEof) {
          detail::append_percent_encoded(*url_.query, c,
                                         special() ? EncodeSet::special_query : EncodeSet::query);
        }
        return {};
      case State::fragment:
        if (c != kEof) detail::append_percent_encoded(*url_.fragment, c, EncodeSet::fragment);
        return {};
    }
    return {};
  }

  tl::expected<void, ParseError> scheme(char32_t c) {
    if (c < 0x80 && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
      buffer_.push_back(ascii_lower(c));
      return {};
    }
    if (c != ':') {
      buffer_.clear();
      state_ = State::no_scheme;
      // What looked like a scheme was not one, so the whole input is read again from its first
      // code point.
      pointer_ = -1;
      return {};
    }
    // Must be set before `special()` is called below, since that looks at `url_.scheme`.
    url_.scheme = to_utf8(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") {
      state_ = State::file;
    } else if (special()) {
      // A base with an opaque path is never special, so a special URL never continues from it.
      state_ = State::special_authority_slashes;
    } else if (remaining_starts_with('/')) {
      state_ = State::path_or_authority;
      ++pointer_;
    } else {
      url_.opaque_path = true;
      state_ = State::opaque_path;
    }
    return {};
  }

  tl::expected<void, ParseError> no_scheme(char32_t c) {
    if (base_ == nullptr) return fail("a relative reference without a base URL");
    if (base_->opaque_path) {
      // Only a fragment can be added to an opaque path; even empty input, which arrives here as
      // `kEof`, is refused.
      if (c != '#') return fail("a relative reference against a base with an opaque path");
      url_.scheme = base_->scheme;
      url_.opaque_path = true;
      url_.opaque = base_->opaque;
      url_.query = base_->query;
      url_.fragment = std::string();
      state_ = State::fragment;
      return {};
    }
    return fail("relative references against a hierarchical base are not resolved");
  }

  tl::expected<void, ParseError> authority(char32_t c) {
    if (c == '@') {
      // The earlier "@" turned out to belong to the credentials, so it is put back in escaped
      // form: in "a@b@host" the second "@" finds "b" in the buffer and appends "%40b" to the
      // username "a".
      if (at_sign_seen_) buffer_.insert(0, U"%40");
      at_sign_seen_ = true;
      for (char32_t code_point : buffer_) {
        // Only the first colon separates name from password. The flag outlives this call, so later
        // colons, even after another "@", go into the password.
        if (code_point == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        detail::append_percent_encoded(password_token_seen_ ? url_.password : url_.username, code_point,
                                       EncodeSet::userinfo);
      }
      buffer_.clear();
      return {};
    }
    if (c == kEof || special_slash(c) || c == '?' || c == '#') {
      if (at_sign_seen_ && buffer_.empty()) return fail("credentials without a host");
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
      return {};
    }
    buffer_.push_back(c);
    return {};
  }

  tl::expected<void, ParseError> host(char32_t c) {
    // Colons within brackets belong to an IPv6 address, so in "[::1]:80" only the last one starts
    // the port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return fail("a port without a host");
      auto parsed = detail::parse_host(to_utf8(buffer_), !special());
      if (!parsed) return tl::unexpected(parsed.error());
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::port;
      return {};
    }
    if (c == kEof || special_slash(c) || c == '?' || c == '#') {
      // Leaves the delimiter for the path start state, which decides by it whether a path, query
      // or fragment follows.
      --pointer_;
      if (special() && buffer_.empty()) return fail("a special URL without a host");
      auto parsed = detail::parse_host(to_utf8(buffer_), !special());
      if (!parsed) return tl::unexpected(parsed.error());
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::path_start;
      return {};
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(c);
    return {};
  }

  tl::expected<void, ParseError> port(char32_t c) {
    if (is_ascii_digit(c)) {
      buffer_.push_back(c);
      return {};
    }
    if (c == kEof || special_slash(c) || c == '?' || c == '#') {
      if (!buffer_.empty()) {
        std::uint32_t value = 0;
        for (char32_t digit : buffer_) {
          value = value * 10 + (digit - '0');
          // Tested after each digit, so `value` never exceeds 655359 and cannot overflow however
          // long the input is. Leading zeros are harmless: "00080" gives 80.
          if (value > 65535) return fail("the port is out of range");
        }
        const auto* scheme = special_scheme(url_.scheme);
        if (scheme != nullptr && scheme->default_port == value) {
          url_.port.reset();
        } else {
          url_.port = static_cast<std::uint16_t>(value);
        }
        buffer_.clear();
      }
      state_ = State::path_start;
      --pointer_;
      return {};
    }
    return fail("the port is not a number");
  }

  tl::expected<void, ParseError> file_host(char32_t c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --pointer_;
      const std::string text = to_utf8(buffer_);
      if (is_windows_drive_letter(text)) {
        // The drive letter stays in the buffer and becomes the first path segment.
        state_ = State::path;
        path_buffer_ = text;
        buffer_.clear();
        return {};
      }
      if (buffer_.empty()) {
        url_.host = Host{std::string()};
      } else {
        auto parsed = detail::parse_host(text, false);
        if (!parsed) return tl::unexpected(parsed.error());
        auto* name = std::get_if<std::string>(&*parsed);
        if (name != nullptr && *name == "localhost") name->clear();
        url_.host = std::move(*parsed);
        buffer_.clear();
      }
      state_ = State::path_start;
      return {};
    }
    buffer_.push_back(c);
    return {};
  }

  void path_start(char32_t c) {
    if (special()) {
      state_ = State::path;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      url_.query = std::string();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment = std::string();
      state_ = State::fragment;
    } else if (c != kEof) {
      state_ = State::path;
      if (c != '/') --pointer_;
    }
  }

  void shorten_path() {
    auto& path = url_.segments;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  void path(char32_t c) {
    if (c == kEof || special_slash(c) || c == '?' || c == '#') {
      const bool slash = special_slash(c);
      if (is_double_dot(path_buffer_)) {
        shorten_path();
        // A closing dot segment leaves a trailing slash: "/a/b/.." becomes "/a/". When a slash
        // follows, the next segment supplies it, and adding one here would double it.
        if (!slash) url_.segments.emplace_back();
      } else if (is_single_dot(path_buffer_)) {
        if (!slash) url_.segments.emplace_back();
      } else {
        // Only the first segment can be a drive letter; "C|" is stored as "C:", the form that
        // `shorten_path` recognizes.
        if (url_.scheme == "file" && url_.segments.empty() && is_windows_drive_letter(path_buffer_)) {
          path_buffer_[1] = ':';
        }
        url_.segments.push_back(std::move(path_buffer_));
      }
      // Needed after the move too, since a moved-from string has no guaranteed content, and the
      // dot branches leave their text in place.
      path_buffer_.clear();
      if (c == '?') {
        url_.query = std::string();
        state_ = State::query;
      } else if (c == '#') {
        url_.fragment = std::string();
        state_ = State::fragment;
      }
      return;
    }
    detail::append_percent_encoded(path_buffer_, c, EncodeSet::path);
  }

  std::u32string input_;
  // Not owned; must outlive `run`, and null means there is no base.
  const Url* base_;
  Url url_;
  State state_{State::scheme_start};
  std::ptrdiff_t pointer_{0};
  // Raw code points of the scheme, credentials, host or port being read. Each state must empty it
  // before handing over, or its text would leak into the next component.
  std::u32string buffer_;
  // Kept apart from `buffer_` because it holds a segment already percent-encoded as UTF-8.
  std::string path_buffer_;
  bool at_sign_seen_{false};
  bool inside_brackets_{false};
  bool password_token_seen_{false};
};

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_text();
  } else if (!opaque_path && segments.size() > 1 && segments[0].empty()) {
    // Without a host, a path starting with an empty segment would print as "//" and be reparsed as
    // an authority. Segments "", "b" under scheme "a" print as "a:/.//b", and parsing drops the
    // dot again.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::hostname() const { return host ? serialize_host(*host) : std::string(); }

std::string Url::host_text() const {
  if (!host) return {};
  std::string out = serialize_host(*host);
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  // Each segment brings its own leading slash: no segments give an empty text, one empty segment
  // gives "/".
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

std::string Url::search() const { return (query && !query->empty()) ? "?" + *query : std::string(); }

std::string Url::hash() const { return (fragment && !fragment->empty()) ? "#" + *fragment : std::string(); }

tl::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  return Parser(clean_up(input), base).run();
}

}  // namespace corvel::url
