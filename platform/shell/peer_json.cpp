#include "shell/peer_json.hpp"

#include <cstdint>

namespace corvel::shell {
namespace {

// The code unit of a \uXXXX escape at `at` (which holds the backslash), or -1.
int escaped_unit_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Builds the value as the library's DOM reader does, refusing nesting deeper than the limit.
class BoundedDomBuilder {
 public:
  BoundedDomBuilder(Json& result, int depth_limit) : dom_(result, /*allow_exceptions=*/false), limit_(depth_limit) {}
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool too_deep() const { return too_deep_; }

 private:
  bool deeper() {
    if (++depth_ <= limit_) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int limit_;
  int depth_{0};
  bool too_deep_{false};
};

}  // namespace

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  // Every backslash of a valid text starts an escape inside a string, so reading escape by
  // escape stays in step with the strings. Outside a string a backslash is invalid JSON anyway,
  // and no replacement removes one.
  std::optional<std::string> replaced;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    const int unit = escaped_unit_at(text, i);
    if (unit < 0) {
      i += 2;  // another escape (or an invalid one, which the reader refuses)
      continue;
    }
    if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit_at(text, i + 6))) {
      i += 12;  // a pair
      continue;
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (!replaced) replaced.emplace(text);
      replaced->replace(i + 2, 4, "FFFD");
    }
    i += 6;
  }
  return replaced;
}

std::optional<Json> parse_peer_json(std::string_view text, int depth_limit) {
  auto value = read_peer_json(text, depth_limit);
  if (!value) return std::nullopt;
  return std::move(*value);
}

tl::expected<Json, PeerJsonFault> read_peer_json(std::string_view text, int depth_limit) {
  // The library's reader takes a NUL byte for the end of its input and ignores what follows; JSON
  // has no place for one (inside a string it is written as an escape).
  if (text.find('\0') != std::string_view::npos) return tl::unexpected(PeerJsonFault::invalid);
  const auto replaced = replace_lone_surrogate_escapes(text);
  if (replaced) text = *replaced;
  Json value;
  BoundedDomBuilder builder(value, depth_limit);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
  } catch (...) {
    parsed = false;
  }
  if (builder.too_deep()) return tl::unexpected(PeerJsonFault::too_deep);
  if (!parsed) return tl::unexpected(PeerJsonFault::invalid);
  return value;
}

}  // namespace corvel::shell
