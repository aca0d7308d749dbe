/*
 * Turns the host part of a URL into an IPv6 address, an IPv4 address, an opaque host or an ASCII
 * domain, and writes a parsed host back as text. parse_host picks the route: brackets lead to the
 * IPv6 parser and the opaque flag to plain escaping. Other input is percent-decoded, converted to
 * ASCII, checked for forbidden code points and only then tested for being IPv4. Failures travel
 * back as a ParseError value with a reason.
 */
#include "url/host.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/uidna.h>

#include "url/encoding.hpp"

namespace corvel::url::detail {
namespace {

tl::unexpected<ParseError> fail(std::string reason) { return tl::unexpected(ParseError{std::move(reason)}); }

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// '%' is forbidden here because parse_host has already percent-decoded the domain once: "%2541"
// arrives as "%41" and is refused rather than decoded twice.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Gives at least one part, even for empty text, so callers may use back() directly. "a." splits
// into "a" and an empty part. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// An IPv4 number: decimal, octal ("0" prefix) or hexadecimal ("0x" prefix). Values are capped
// just above 2^32 so that a long number cannot overflow and is still out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 33);
  std::uint64_t value = 0;
  for (char ch : input) {
    unsigned digit = 0;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<unsigned>(ch - '0');
    } else if (radix == 16 && ch >= 'a' && ch <= 'f') {
      digit = static_cast<unsigned>(ch - 'a' + 10);
    } else if (radix == 16 && ch >= 'A' && ch <= 'F') {
      digit = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Catches 8 and 9 in an octal part: "010" gives 8, but "08" is not a number.
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

tl::expected<Host, ParseError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("an IPv4 address has more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("an IPv4 address part is not a number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("an IPv4 address part is out of range");
  }
  // The last part fills all the bytes that the earlier parts leave. "127.1" has two numbers, so
  // the limit is 2^24 and the address is 1 + (127 << 24), that is 127.0.0.1. With one to four
  // numbers the shift stays between 8 and 32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("an IPv4 address is out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return Ipv4{static_cast<std::uint32_t>(address)};
}

unsigned hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// Fills the pieces from left to right and keeps in `compress` the index just after a "::"; the
// pieces read after it move to the end once their number is known. This relies on pieces that
// start at zero, since skipped ones are not assigned.
tl::expected<Host, ParseError> parse_ipv6(const std::u32string& input) {
  Ipv6 address;
  auto& pieces = address.pieces;
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  const std::size_t n = input.size();
  // Past the end this gives a value that is no hex digit, colon or dot, so look-ahead needs no
  // bounds check.
  auto at = [&](std::size_t i) -> char32_t { return i < n ? input[i] : char32_t(-1); };
  const auto invalid = [] { return fail("invalid IPv6 address"); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return invalid();
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (pointer < n) {
    // Eight pieces are filled but input remains. Stopping here also keeps the write of `value`
    // below inside the array.
    if (piece_index == 8) return invalid();
    if (at(pointer) == ':') {
      if (compress) return invalid();
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_ascii_hex(at(pointer))) {
      value = value * 0x10 + hex_digit(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return invalid();
      pointer -= length;
      if (piece_index > 6) return invalid();
      int numbers_seen = 0;
      while (pointer < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return invalid();
          }
        }
        if (!is_ascii_digit(at(pointer))) return invalid();
        while (is_ascii_digit(at(pointer))) {
          const int number = static_cast<int>(at(pointer) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return invalid();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid();
          ++pointer;
        }
        pieces[piece_index] = static_cast<std::uint16_t>(pieces[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid();
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single colon may not end the address; "1::" passes because its second colon is still
      // unread here.
      if (pointer >= n) return invalid();
    } else if (pointer < n) {
      return invalid();
    }
    pieces[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For "::1", compress is 1 and
    // piece_index is 2, so one swap exchanges pieces[1] with pieces[7].
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(pieces[piece_index], pieces[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid();
  }
  return address;
}

tl::expected<Host, ParseError> parse_opaque_host(const std::u32string& input) {
  std::string out;
  for (char32_t c : input) {
    // '%' is not among the forbidden code points and is not encoded either, so existing escapes
    // stay as written. Empty input gives an empty host.
    if (is_forbidden_host_code_point(c)) return fail("an opaque host holds a forbidden code point");
    append_percent_encoded(out, c, EncodeSet::c0_control);
  }
  return Host{std::move(out)};
}

// ASCII names without an "xn--" label only need lowercasing, so they can be parsed even when uts46
// gives null.
bool needs_idna(std::string_view domain) {
  for (unsigned char c : domain) {
    if (c >= 0x80) return true;
  }
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

// UTS #46 as the URL Standard sets it: non-transitional, CheckBidi and CheckJoiners on,
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off. Immutable and safe to share between
// threads; made once and kept for the process.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    // A failed open is stored as null too and is not tried again, so every later convert call
    // fails.
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// ICU always reports these; the Standard checks none of them (CheckHyphens and VerifyDnsLength
// are off, and an empty label belongs to the DNS length rules).
constexpr std::uint32_t kUncheckedErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using NameConversion = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// One conversion of a whole domain name; gives the result and the UTS #46 errors found.
tl::expected<std::pair<std::string, std::uint32_t>, ParseError> convert(NameConversion conversion,
                                                                        const std::string& name) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return fail("IDNA processing is unavailable");
  // Keeps the length and the first buffer size, 2 * length + 64, within the int32_t that ICU
  // takes.
  if (name.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return fail("the domain is too long");
  }
  std::string out(name.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t written = conversion(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the full length needed, so the second attempt gets a buffer of that
    // size.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return fail(std::string("IDNA processing failed: ") + u_errorName(status));
    out.resize(static_cast<std::size_t>(written));
    // Faults in the name itself show up in info.errors while status stays a success, so the caller
    // must look at both.
    return std::pair{std::move(out), info.errors};
  }
  return fail("IDNA processing failed");
}

bool starts_with_ace_prefix(std::string_view label) { return label.starts_with("xn--"); }

tl::expected<std::string, ParseError> uts46_to_ascii(const std::string& domain) {
  auto ascii = convert(uidna_nameToASCII_UTF8, domain);
  if (!ascii) return tl::unexpected(ascii.error());
  if ((ascii->second & ~kUncheckedErrors) != 0) return fail("UTS #46 rejects the domain");
  // Without CheckHyphens a label must still not begin with "xn--" once decoded; ICU reports that
  // only as the hyphen error masked above, so the decoded labels are looked at here.
  if (ascii->first.find("xn--") != std::string::npos) {
    auto unicode = convert(uidna_nameToUnicodeUTF8, ascii->first);
    if (!unicode) return tl::unexpected(unicode.error());
    for (auto label : split_dots(unicode->first)) {
      if (starts_with_ace_prefix(label)) return fail("a decoded label begins with \"xn--\"");
    }
  }
  return std::move(ascii->first);
}

}  // namespace

tl::expected<std::string, ParseError> domain_to_ascii(const std::string& domain) {
  std::string result;
  if (!needs_idna(domain)) {
    result = domain;
    for (auto& c : result) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    auto ascii = uts46_to_ascii(domain);
    if (!ascii) return tl::unexpected(ascii.error());
    result = std::move(*ascii);
  }
  // Mapping can remove characters: a name made only of soft hyphens (U+00AD) ends up empty, so
  // this test has to follow the conversion.
  if (result.empty()) return fail("the domain is empty");
  return result;
}

tl::expected<Host, ParseError> parse_host(const std::string& input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("an IPv6 address lacks its closing bracket");
    return parse_ipv6(decode_utf8(std::string_view(input).substr(1, input.size() - 2)));
  }
  if (opaque) return parse_opaque_host(decode_utf8(input));
  // The caller never passes an empty host of a special URL.
  std::string domain;
  for (char32_t c : decode_utf8(percent_decode(input))) append_utf8(domain, c);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return tl::unexpected(ascii.error());
  for (char32_t c : decode_utf8(*ascii)) {
    // Checked after decoding and conversion, since either can bring in a forbidden character:
    // "a%2Fb" has become "a/b" by now.
    if (is_forbidden_domain_code_point(c)) return fail("the host holds a forbidden code point");
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return Host{std::move(*ascii)};
}

}  // namespace corvel::url::detail

namespace corvel::url {

std::string serialize_host(const Host& host) {
  if (const auto* text = std::get_if<std::string>(&host)) return *text;
  if (const auto* v4 = std::get_if<Ipv4>(&host)) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
      out += std::to_string((v4->address >> shift) & 0xFF);
      if (shift > 0) out.push_back('.');
    }
    return out;
  }
  const auto& pieces = std::get<Ipv6>(host).pieces;
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // best_length starts at 1, so a lone zero piece does not pass. An equal later run does not
    // either: 1:0:0:2:0:0:3:4 keeps the run at index 1.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // A piece before the run has already written its own colon, so one more makes "::"; at index
      // 0 both are needed. A 1 followed by seven zeros gives "1:" and then ":", so "[1::]".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned value = pieces[i];
    // The body runs at least once so that a zero outside the compressed run prints as "0"; 0x0db8
    // gives "db8" without leading zeros.
    do {
      piece.insert(piece.begin(), kHex[value & 0xF]);
      value >>= 4;
    } while (value != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

}  // namespace corvel::url
