#pragma once
// Text helpers of the tool: UTF-8 checking, trimming of Unicode white space, and the quoted
// form of a message.

#include <optional>
#include <string>
#include <string_view>

namespace corvel::sealcheck {

// Nothing when `bytes` is valid UTF-8, else which byte sequence at which index is at fault.
std::optional<std::string> utf8_fault(std::string_view bytes);

// `text` without Unicode white space (the White_Space property) at either end; bytes that are
// not valid UTF-8 are never trimmed.
std::string_view trim_unicode_space(std::string_view text);

// The message in double quotes, with a backslash before each double quote and backslash, and
// control characters written as escapes (\n, \r, \t, \0, \u{7f}).
std::string quoted(std::string_view message);

}  // namespace corvel::sealcheck
