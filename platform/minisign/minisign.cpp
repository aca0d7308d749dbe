/*
 * Parses minisign public-key and signature files into fixed-size values and checks Ed25519
 * signatures with them, for data held whole or fed in pieces. Lines are cut out of the text,
 * decoded and measured first, so a parsed key or signature has known lengths and a known
 * algorithm. Verification then keeps one order: the key id, the signature over the data or its
 * BLAKE2b-512 digest, and last the global signature. The first failure ends the work and comes
 * back as an Error.
 */
#include "minisign/minisign.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "minisign/base64.hpp"

namespace corvel::minisign {
namespace {

// The closing space belongs to both prefixes: a line with the colon but no space after it is
// refused.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void ensure_sodium() {
  // Idempotent and thread-safe; it selects the fastest hash and signature code for this CPU.
  static const int ready = sodium_init();
  (void)ready;
}

tl::unexpected<Error> fail(ErrorKind kind, std::string detail) {
  return tl::unexpected(Error{kind, std::move(detail)});
}

// The first `count` lines of a file, each without its LF or CR LF end; fewer when the file
// has fewer.
std::vector<std::string_view> leading_lines(std::string_view text, std::size_t count) {
  // The lines are views into `text` and last only as long as its characters do. "a\n" gives one
  // line, not a second empty one, while "\n\n" gives two empty lines.
  std::vector<std::string_view> lines;
  while (lines.size() < count && !text.empty()) {
    const auto end = text.find('\n');
    // Without an LF, `end` is npos and substr takes the rest, so an unfinished last line counts.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A comment, the global signature and the key line end at their first CR, as minisign reads
// them; the signature line does not, so "…\r\r\n" there keeps a CR that spoils its Base64.
std::string_view before_cr(std::string_view line) { return line.substr(0, line.find('\r')); }

tl::expected<std::vector<std::uint8_t>, Error> decode_line(std::string_view line, std::size_t length,
                                                          const char* what) {
  auto bytes = base64_decode(line);
  if (!bytes) return fail(ErrorKind::InvalidEncoding, std::string(what) + ": " + bytes.error());
  // The exact length is what lets the callers index and copy fixed ranges without bounds checks of
  // their own.
  if (bytes->size() != length) {
    return fail(ErrorKind::InvalidEncoding, std::string(what) + ": " + std::to_string(bytes->size()) +
                                                " bytes instead of " + std::to_string(length));
  }
  return std::move(*bytes);
}

bool ed25519_holds(const std::array<std::uint8_t, 64>& signature, const std::uint8_t* message,
                   std::size_t length, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message, length, key.key.data()) == 0;
}

tl::expected<void, Error> check_global(const PublicKey& key, const Signature& signature) {
  // The signed message is the 64 signature bytes followed by the comment without its prefix: 75
  // bytes for "timestamp:1". This ties the comment to this one signature, so a comment is to be
  // relied on only after this check has passed.
  std::vector<std::uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
  signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_holds(signature.global_signature, signed_part.data(), signed_part.size(), key)) {
    return fail(ErrorKind::InvalidSignature, "the global signature does not hold for the trusted comment");
  }
  return {};
}

tl::expected<void, Error> check_key_id(const PublicKey& key, const Signature& signature) {
  // Neither signature covers the key id. Comparing it first tells a wrong key from changed data; a
  // match proves nothing about who signed.
  if (key.key_id != signature.key_id) {
    return fail(ErrorKind::UnexpectedKeyId, "the signature was made with another key");
  }
  return {};
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidEncoding: return "InvalidEncoding";
    case ErrorKind::InvalidSignature: return "InvalidSignature";
    case ErrorKind::UnexpectedAlgorithm: return "UnexpectedAlgorithm";
    case ErrorKind::UnexpectedKeyId: return "UnexpectedKeyId";
    case ErrorKind::UnsupportedAlgorithm: return "UnsupportedAlgorithm";
    case ErrorKind::UnsupportedLegacyMode: return "UnsupportedLegacyMode";
    case ErrorKind::Io: return "Io";
  }
  // Reached only by a value outside the enumeration. With no default label above, a compiler can
  // warn when a new kind has no name.
  return "Io";
}

tl::expected<PublicKey, Error> PublicKey::from_text(std::string_view file_text) {
  // The first line is an untrusted comment and is not interpreted.
  const auto lines = leading_lines(file_text, 2);
  if (lines.size() < 2) return fail(ErrorKind::InvalidEncoding, "a public key file has two lines");
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key.
  auto bytes = decode_line(before_cr(lines[1]), 42, "public key line");
  if (!bytes) return tl::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail(ErrorKind::UnexpectedAlgorithm, "the public key is not an Ed25519 key");
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

tl::expected<Signature, Error> Signature::from_text(std::string_view file_text) {
  const auto lines = leading_lines(file_text, 4);
  if (lines.size() < 4) return fail(ErrorKind::InvalidEncoding, "a signature file has four lines");
  // Cut before being stored, so "a\rb" becomes "a", and the global signature is later checked over
  // that shorter text.
  const auto untrusted = before_cr(lines[0]), trusted = before_cr(lines[2]);
  if (!untrusted.starts_with(kUntrustedPrefix)) {
    return fail(ErrorKind::InvalidEncoding, "the first line is not an untrusted comment");
  }
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature. The line goes in
  // without before_cr, so a CR left in it makes the decoding fail.
  auto bytes = decode_line(lines[1], 74, "signature line");
  if (!bytes) return tl::unexpected(bytes.error());
  if (!trusted.starts_with(kTrustedPrefix)) {
    return fail(ErrorKind::InvalidEncoding, "the third line is not a trusted comment");
  }
  auto global = decode_line(before_cr(lines[3]), 64, "global signature line");
  if (!global) return tl::unexpected(global.error());

  Signature signature;
  // Looked at after all four lines have passed, so a file that is both malformed and of an unknown
  // algorithm reports InvalidEncoding. The case of the second letter alone separates the two known
  // forms.
  const std::uint8_t a = (*bytes)[0], b = (*bytes)[1];
  if (a == 'E' && b == 'D') {
    signature.prehashed = true;
  } else if (a == 'E' && b == 'd') {
    signature.prehashed = false;
  } else {
    return fail(ErrorKind::UnsupportedAlgorithm, "unknown signature algorithm");
  }
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  signature.untrusted_comment = std::string(untrusted.substr(kUntrustedPrefix.size()));
  signature.trusted_comment = std::string(trusted.substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

tl::expected<StreamVerifier, Error> StreamVerifier::start(const PublicKey& key, const Signature& signature) {
  ensure_sodium();
  // The legacy form signs the data itself, which Ed25519 verification here needs in one block, so
  // it cannot work from a running hash. This test precedes the key id's: a legacy signature by
  // another key reports UnsupportedLegacyMode.
  if (!signature.prehashed) {
    return fail(ErrorKind::UnsupportedLegacyMode, "only prehashed signatures are accepted here");
  }
  if (auto same = check_key_id(key, signature); !same) return tl::unexpected(same.error());
  // The verifier keeps its own copies, so the caller's key and signature need not outlive this
  // call.
  return StreamVerifier(key, signature);
}

tl::expected<void, Error> StreamVerifier::finish() {
  // Ends the hash, so call it once, after the last update. Data already fed counts as verified
  // only when this method returns success.
  const auto digest = hash_.finish();
  if (!ed25519_holds(signature_.signature, digest.data(), digest.size(), key_)) {
    return fail(ErrorKind::InvalidSignature, "the signature does not hold for the data");
  }
  return check_global(key_, signature_);
}

tl::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                 std::span<const std::uint8_t> data) {
  ensure_sodium();
  if (auto same = check_key_id(key, signature); !same) return tl::unexpected(same.error());
  bool holds = false;
  if (signature.prehashed) {
    Blake2b512 hash;
    hash.update(data);
    const auto digest = hash.finish();
    holds = ed25519_holds(signature.signature, digest.data(), digest.size(), key);
  } else {
    // In the legacy form the message is the data itself, with no digest in between.
    holds = ed25519_holds(signature.signature, data.data(), data.size(), key);
  }
  // The global check comes only after the data's signature holds, so wrong data is reported as
  // such even when the comment was changed too.
  if (!holds) return fail(ErrorKind::InvalidSignature, "the signature does not hold for the data");
  return check_global(key, signature);
}

}  // namespace corvel::minisign
