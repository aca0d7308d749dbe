/*
 * Checks the Base64 decoder against a table of accepted and refused texts, then parsing and
 * verification against key and signature files built on the spot with a new Ed25519 key pair. The
 * Signed fixture puts those files together with libsodium calls, not with the code under test. Its
 * tests first see a good file accepted, then change one thing at a time (data, comment, form or
 * key id) and expect the error kind that belongs to it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "minisign/base64.hpp"
#include "minisign/minisign.hpp"

namespace corvel::minisign {
namespace {

std::string encode(const std::vector<std::uint8_t>& bytes) {
  // The length includes the terminating NUL: 5 for one byte, which encodes to four characters. The
  // ORIGINAL variant uses '+' and '/' and pads with '=', the form the decoder accepts.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// A null `decoded` is what marks a refusal; an empty string there means accepted with no bytes.
struct Base64Case {
  const char* text;
  const char* decoded;  // nullptr: refused
  const char* fault;    // the start of the description when refused
};

// GoogleTest finds this by argument-dependent lookup and shows the text of a failing case instead
// of the struct's raw bytes.
void PrintTo(const Base64Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Base64Decode : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decode, DecodesOnlyCanonicalPaddedText) {
  const auto& c = GetParam();
  auto bytes = base64_decode(c.text);
  if (c.decoded) {
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.decoded);
  } else {
    ASSERT_FALSE(bytes);
    // rfind from position 0 can match only at the start, so the message may go on after the
    // expected words.
    EXPECT_EQ(bytes.error().rfind(c.fault, 0), 0u) << bytes.error();
  }
}

// One byte fills a symbol and two bits of the next, leaving four spare bits that must be zero. 'Q'
// is 16 (010000), so "YQ==" passes; 'R' is 17 (010001) and would be a second spelling of "a". In
// the same way 'I' (8) closes "ab" and 'J' (9) is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decode,
    ::testing::Values(Base64Case{"", "", nullptr}, Base64Case{"YQ==", "a", nullptr}, Base64Case{"YWI=", "ab", nullptr},
                      Base64Case{"YWJj", "abc", nullptr}, Base64Case{"+/+/", "\xfb\xff\xbf", nullptr},
                      Base64Case{"YQ", nullptr, "invalid length 2"}, Base64Case{"YWJ", nullptr, "invalid length 3"},
                      Base64Case{"YR==", nullptr, "non-canonical last symbol 'R' (0x52) at offset 1"},
                      Base64Case{"YWJ=", nullptr, "non-canonical last symbol 'J' (0x4A) at offset 2"},
                      Base64Case{"Y===", nullptr, "misplaced padding at offset 1"},
                      Base64Case{"YQ==YQ==", nullptr, "misplaced padding at offset 2"},
                      Base64Case{"YW-j", nullptr, "invalid symbol '-' (0x2D) at offset 2"},
                      Base64Case{"YWJj\n", nullptr, "invalid symbol byte 0x0A at offset 4"},
                      Base64Case{" YWJj", nullptr, "invalid symbol byte 0x20 at offset 0"},
                      Base64Case{"YWJjZ===", nullptr, "misplaced padding at offset 5"}));

// A key pair made here, and files in the minisign form signed with it.
class Signed : public ::testing::Test {
 protected:
  Signed() {
    // Must precede the key pair and every other libsodium call in the tests.
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_keypair(pk, sk);
  }

  std::string key_file() const {
    // 2 + 8 + 32 = 42 bytes, a multiple of three, so this line carries no padding.
    std::vector<std::uint8_t> bytes{'E', 'd'};
    bytes.insert(bytes.end(), key_id, key_id + 8);
    bytes.insert(bytes.end(), pk, pk + 32);
    return "untrusted comment: minisign public key\n" + encode(bytes) + "\n";
  }

  // `comment` must hold no CR or LF: the parser would cut it there, and the global signature made
  // here covers it whole.
  std::string signature_file(const std::string& data, bool prehashed, const std::string& comment) const {
    std::uint8_t sig[64];
    if (prehashed) {
      std::uint8_t digest[64];
      // 64 bytes of digest and no key, the same settings as the verifier's hash; any other length
      // or a key would give another digest.
      crypto_generichash_blake2b(digest, 64, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), nullptr,
                                 0);
      crypto_sign_detached(sig, nullptr, digest, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), sk);
    }
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id, key_id + 8);
    line.insert(line.end(), sig, sig + 64);
    std::vector<std::uint8_t> global(sig, sig + 64);
    global.insert(global.end(), comment.begin(), comment.end());
    std::uint8_t global_sig[64];
    crypto_sign_detached(global_sig, nullptr, global.data(), global.size(), sk);
    return "untrusted comment: signature\n" + encode(line) + "\ntrusted comment: " + comment + "\n" +
           encode(std::vector<std::uint8_t>(global_sig, global_sig + 64)) + "\n";
  }

  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // Not derived from the key pair. The tests need only the same eight bytes in both files.
  std::uint8_t key_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(Signed, WholeDataVerificationAcceptsBothForms) {
  const std::string data = "package bytes";
  auto key = PublicKey::from_text(key_file());
  ASSERT_TRUE(key);
  for (bool prehashed : {true, false}) {
    auto signature = Signature::from_text(signature_file(data, prehashed, "timestamp:1"));
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->prehashed, prehashed);
    EXPECT_EQ(signature->trusted_comment, "timestamp:1");
    EXPECT_TRUE(verify(*key, *signature, bytes_of(data)));
    // The temporary string lives to the end of this statement, so the view into it is valid for
    // the whole call.
    auto tampered = verify(*key, *signature, bytes_of(data + "x"));
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().kind, ErrorKind::InvalidSignature);
    auto changed_comment = *signature;
    // The data's signature still holds here; the added space breaks only the global signature.
    changed_comment.trusted_comment += " ";
    EXPECT_EQ(verify(*key, changed_comment, bytes_of(data)).error().kind, ErrorKind::InvalidSignature);
  }
}

TEST_F(Signed, StreamingVerificationHashesPiecesAndRefusesLegacy) {
  // 3145745 bytes, fed below as three pieces of 1000003 and a last one of 145736. 1000003 is not a
  // multiple of BLAKE2b's 128-byte block, so the hash must carry a partial block from piece to
  // piece.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  auto key = PublicKey::from_text(key_file());
  auto signature = Signature::from_text(signature_file(data, true, "c"));
  ASSERT_TRUE(key && signature);
  auto verifier = StreamVerifier::start(*key, *signature);
  ASSERT_TRUE(verifier);
  for (std::size_t at = 0; at < data.size(); at += 1000003) {
    verifier->update(bytes_of(data).subspan(at, std::min<std::size_t>(1000003, data.size() - at)));
  }
  EXPECT_TRUE(verifier->finish());

  // Carries the right key id, so only its form can be the reason for the refusal.
  auto legacy = Signature::from_text(signature_file(data, false, "c"));
  EXPECT_EQ(StreamVerifier::start(*key, *legacy).error().kind, ErrorKind::UnsupportedLegacyMode);
  auto other = *signature;
  // Turns the first id byte from 1 to 0 and leaves the signature bytes valid, so the refusal comes
  // from the id alone.
  other.key_id[0] ^= 1;
  EXPECT_EQ(StreamVerifier::start(*key, other).error().kind, ErrorKind::UnexpectedKeyId);
  EXPECT_EQ(verify(*key, other, bytes_of(data)).error().kind, ErrorKind::UnexpectedKeyId);
}

}  // namespace
}  // namespace corvel::minisign
