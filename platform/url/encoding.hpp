#pragma once
// Code points, UTF-8 and the URL Standard's percent-encode sets (internal to the URL parser).

#include <string>
#include <string_view>

namespace corvel::url::detail {

// Decodes UTF-8, each maximal invalid subpart becoming U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(char32_t c, EncodeSet set);
// Appends `c`, UTF-8 percent-encoded when it is in `set`.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);
// Percent-decodes a byte string ("%41" -> "A"; a "%" not followed by two hex digits stays).
std::string percent_decode(std::string_view bytes);

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace corvel::url::detail
