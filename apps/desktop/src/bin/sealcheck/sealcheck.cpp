/*
 * Checks a payload against a minisign signature and public key that each arrive as Base64 around
 * minisign's own text. Each step feeds the next, and the first failure leaves through fail() as a
 * ToolError, so the order of the steps decides which error shows when several inputs are bad. Both
 * encoded texts are decoded before the payload is opened, and the payload is read only once the
 * verifier has accepted the key and signature. The pieces then go to the verifier in order, and
 * its finish() gives the verdict.
 */
#include "sealcheck.hpp"

#include "minisign/base64.hpp"
#include "text.hpp"

namespace corvel::sealcheck {
namespace {

tl::unexpected<ToolError> fail(ToolError error) { return tl::unexpected(std::move(error)); }

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::string debug_form(const ToolError& error) {
  if (const auto* message = std::get_if<std::string>(&error)) return quoted(*message);
  if (const auto* kind = std::get_if<minisign::ErrorKind>(&error)) return std::string(minisign::kind_name(*kind));
  const auto& file = std::get<minisign::FileError>(error);
  // A FileError without a system code, such as the InvalidData one made in sealcheck_main, takes
  // the Custom form.
  if (file.os_code) {
    return "Os { code: " + std::to_string(*file.os_code) + ", kind: " + file.kind +
           ", message: " + quoted(file.message) + " }";
  }
  return "Custom { kind: " + file.kind + ", error: " + quoted(file.message) + " }";
}

tl::expected<std::string, std::string> decode_encoded_text(std::string_view text, std::string_view label) {
  auto bytes = minisign::base64_decode(trim_unicode_space(text));
  if (!bytes) return tl::unexpected(std::string(label) + " is not valid base64: " + bytes.error());
  std::string decoded = as_text(*bytes);
  if (auto fault = utf8_fault(decoded)) return tl::unexpected(std::string(label) + " is not UTF-8: " + *fault);
  return decoded;
}

// Trailing slashes go first, so "/a/b/" gives "b". A lone "/" survives the loop, leaves an empty
// name and so becomes "payload".
std::string payload_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || utf8_fault(name)) return "payload";
  return std::string(name);
}

tl::expected<std::string, ToolError> sealcheck_main(const std::vector<std::string>& args) {
  // 1. Exactly three arguments after the program's name.
  if (args.size() != 4) return fail(std::string(kUsage));
  const std::string& payload_path = args[1];
  const std::string& signature_path = args[2];
  const std::string& encoded_key = args[3];

  // 2. The signature file, whole, as UTF-8 text (refused past 1 MiB).
  auto signature_file = minisign::read_small_file(signature_path, kMaxSignatureFileBytes);
  if (!signature_file) return fail(signature_file.error());
  // The outer result carries a read error; an empty optional inside it means the file went past
  // the limit.
  if (!*signature_file) return fail(std::string("updater signature file is larger than 1 MiB"));
  const std::string signature_text = as_text(**signature_file);
  // Checked before the Base64 step, so stray bytes in the file are reported as a file error and
  // not as a bad symbol.
  if (utf8_fault(signature_text)) {
    return fail(minisign::FileError{"InvalidData", "stream did not contain valid UTF-8", std::nullopt});
  }

  // 3, 4. Both encoded texts.
  auto signature_decoded = decode_encoded_text(signature_text, kSignatureLabel);
  if (!signature_decoded) return fail(signature_decoded.error());
  auto key_decoded = decode_encoded_text(encoded_key, kPublicKeyLabel);
  if (!key_decoded) return fail(key_decoded.error());

  // 5. The payload.
  auto payload = minisign::BufferedFile::open(payload_path);
  if (!payload) return fail(payload.error());

  // 6, 7. Key, signature, and the start of the verification.
  auto key = minisign::PublicKey::from_text(*key_decoded);
  if (!key) return fail(key.error().kind);
  auto signature = minisign::Signature::from_text(*signature_decoded);
  if (!signature) return fail(signature.error().kind);
  // A legacy signature is refused here, before the first read of the payload.
  auto verifier = minisign::StreamVerifier::start(*key, *signature);
  if (!verifier) return fail(verifier.error().kind);

  // 8. The payload in pieces, read ahead on a thread of its own while the pieces before it are
  // hashed.
  minisign::ReadAhead pieces(std::move(*payload));
  for (;;) {
    auto piece = pieces.next();
    if (!piece) return fail(piece.error());
    // An empty piece marks the end, so an empty payload leaves the loop without an update.
    if (piece->empty()) break;
    verifier->update(*piece);
  }

  // 9, 10.
  if (auto verified = verifier->finish(); !verified) return fail(verified.error().kind);
  return "[seal-check] verified " + payload_name(payload_path) + " against the embedded updater key";
}

}  // namespace corvel::sealcheck
