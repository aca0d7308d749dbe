// BLAKE2b-512 from OpenSSL's libcrypto, for machines where it is the faster of the two
// (CORVEL_BLAKE2B, see the README).
#include <cstdlib>

#include <openssl/evp.h>

#include "minisign/minisign.hpp"

namespace corvel::minisign {

struct Blake2b512::State {
  EVP_MD_CTX* hash{EVP_MD_CTX_new()};
  ~State() { EVP_MD_CTX_free(hash); }
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  if (state_->hash == nullptr || EVP_DigestInit_ex(state_->hash, EVP_blake2b512(), nullptr) != 1) std::abort();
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
