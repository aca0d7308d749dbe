// BLAKE2b-512 from OpenSSL's libcrypto, for machines where it is the faster of the two
// (CORVEL_BLAKE2B, see the README).
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "minisign/minisign.hpp"

namespace corvel::minisign {
namespace {

// The digest fetched once from the default provider; every hash starts from it, so no hash
// looks the algorithm up again.
const EVP_MD* blake2b512() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  if (digest == nullptr) std::abort();
  return digest;
}

}  // namespace

struct Blake2b512::State {
  EVP_MD_CTX* hash{EVP_MD_CTX_new()};
  ~State() { EVP_MD_CTX_free(hash); }
};

void Blake2b512::start_library_for_hashing_only() {
  constexpr std::uint64_t options = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                                    OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS;
  if (OPENSSL_init_crypto(options, nullptr) != 1) std::abort();
}

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  if (state_->hash == nullptr || EVP_DigestInit_ex(state_->hash, blake2b512(), nullptr) != 1) std::abort();
}
Blake2b512::~Blake2b512() = default;
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(state_->hash, bytes.data(), bytes.size()) != 1) std::abort();
}

std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->hash, digest.data(), &length) != 1 || length != digest.size()) std::abort();
  return digest;
}

}  // namespace corvel::minisign
