// BLAKE2b-512 from libsodium (its generic hash with a 64-byte digest, as minisign computes the
// prehash), for machines where it is the faster of the two (CORVEL_BLAKE2B, see the README).
#include <cstdlib>

#include <sodium.h>

#include "minisign/minisign.hpp"

namespace corvel::minisign {

struct Blake2b512::State {
  crypto_generichash_state hash;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  // Idempotent and thread-safe; it selects the fastest code for this CPU (AVX2 where there is).
  static const int ready = sodium_init();
  if (ready < 0 || crypto_generichash_init(&state_->hash, nullptr, 0, 64) != 0) std::abort();
}
// libsodium reads no configuration and has no tables to skip.
void Blake2b512::start_library_for_hashing_only() {}

Blake2b512::~Blake2b512() = default;
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && crypto_generichash_update(&state_->hash, bytes.data(), bytes.size()) != 0) std::abort();
}

std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> digest{};
  if (crypto_generichash_final(&state_->hash, digest.data(), digest.size()) != 0) std::abort();
  return digest;
}

}  // namespace corvel::minisign
