#pragma once
// Bytes from the operating system (paths, child output, environment values) may hold any
// sequence; JSON and the page need valid UTF-8. `decode_utf8_lossy` keeps every valid sequence
// and puts one U+FFFD in place of each maximal subpart of an ill-formed one (the substitution
// practice of the Unicode Standard, chapter 3, and of the WHATWG Encoding Standard's decoder).

#include <string>
#include <string_view>

namespace corvel::os {

// `bytes` as valid UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace corvel::os
