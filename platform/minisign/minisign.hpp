#pragma once
// The minisign verifier.
//
// Public-key file: an untrusted-comment line, then the Base64 of "Ed" || key id (8 bytes) ||
// Ed25519 public key (32 bytes). Signature file: "untrusted comment: …", the Base64 of the
// algorithm ("Ed": the signature covers the data itself, legacy; "ED": it covers the data's
// BLAKE2b-512 prehash) || key id (8) || Ed25519 signature (64), "trusted comment: …", and the
// Base64 of the global signature: Ed25519 over the signature bytes followed by the trusted
// comment. Lines end with LF or CR LF (a second CR before the LF is part of the line); the last
// one may lack its end; lines after the fourth are not read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvel::minisign {

enum class ErrorKind {
  InvalidEncoding,        // a file that is not in the minisign form (lines, Base64, lengths)
  InvalidSignature,       // the signature or the global signature does not hold
  UnexpectedAlgorithm,    // a public key of another algorithm than Ed25519
  UnexpectedKeyId,        // the signature was made by another key
  UnsupportedAlgorithm,   // a signature algorithm other than "Ed" and "ED"
  UnsupportedLegacyMode,  // a legacy signature where only the prehashed form is accepted
  Io,                     // reading the data failed
};

// The kind's name as it is shown to users ("InvalidSignature").
std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string detail;  // what went wrong inside the kind, for diagnostics

  bool operator==(const Error& other) const { return kind == other.kind; }
};

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  static tl::expected<PublicKey, Error> from_text(std::string_view file_text);
};

struct Signature {
  bool prehashed{true};
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;  // after "untrusted comment: "
  std::string trusted_comment;    // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  static tl::expected<Signature, Error> from_text(std::string_view file_text);
};

// BLAKE2b-512 over data given in pieces, in constant memory. The build compiles in libsodium's or
// libcrypto's code, whichever it measured faster (CORVEL_BLAKE2B); the digest is the same.
class Blake2b512 {
 public:
  // For a program that uses the hash's library for this verifier alone (sealcheck): starts the
  // library without reading the system's configuration file for it or loading its tables of
  // error texts and algorithm names, none of which a digest needs; about 400 KiB of resident
  // memory less. Call it before the first hash, and never in a program whose other parts use the
  // same library (corvel's HTTPS client reads that configuration).
  static void start_library_for_hashing_only();

  Blake2b512();
  ~Blake2b512();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A verification of prehashed data fed in order: start refuses a legacy signature and a
// signature of another key; finish checks the signature over the prehash and the global
// signature over the signature and its trusted comment.
class StreamVerifier {
 public:
  static tl::expected<StreamVerifier, Error> start(const PublicKey& key, const Signature& signature);

  void update(std::span<const std::uint8_t> bytes) { hash_.update(bytes); }
  tl::expected<void, Error> finish();

 private:
  StreamVerifier(const PublicKey& key, const Signature& signature) : key_(key), signature_(signature) {}

  PublicKey key_;
  Signature signature_;
  Blake2b512 hash_;
};

// Verifies data held whole; both the prehashed and the legacy form are accepted.
tl::expected<void, Error> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

}  // namespace corvel::minisign
