#pragma once
// The steps of the tool, apart from its entry, so tests can reach them.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "minisign/file_reader.hpp"
#include "minisign/minisign.hpp"

namespace corvel::sealcheck {

inline constexpr std::string_view kUsage = "usage: seal-check <payload> <signature-file> <encoded-public-key>";
inline constexpr std::string_view kSignatureLabel = "updater signature";
inline constexpr std::string_view kPublicKeyLabel = "embedded updater public key";
inline constexpr std::size_t kMaxSignatureFileBytes = 1024 * 1024;

// What ends the tool: one of its own messages, a file error, or a verifier error.
using ToolError = std::variant<std::string, minisign::FileError, minisign::ErrorKind>;

// The error as the error line shows it: a message quoted with escapes; a file error as
// Os { code: 2, kind: NotFound, message: "…" } or Custom { kind: InvalidData, error: "…" };
// a verifier error by its kind name.
std::string debug_form(const ToolError& error);

// Trims Unicode white space, decodes Base64 and checks the result is UTF-8 text.
tl::expected<std::string, std::string> decode_encoded_text(std::string_view text, std::string_view label);

// The payload's name in the success line: the path's last component, or "payload".
std::string payload_name(std::string_view path);

// Runs the check for the full argument list (program name first); gives the success line
// without its newline.
tl::expected<std::string, ToolError> sealcheck_main(const std::vector<std::string>& args);

}  // namespace corvel::sealcheck
