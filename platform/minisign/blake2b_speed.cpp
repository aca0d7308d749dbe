// Measures the two BLAKE2b-512 implementations at hand, libsodium's and OpenSSL's libcrypto's,
// hashing bytes already in memory, and names the faster on its last line ("faster: libsodium").
//
//   blake2b_speed          32 MiB made here, best of three rounds each (the build runs this when
//                          it configures, to pick the verifier's hash)
//   blake2b_speed FILE     the file's bytes, mapped and faulted in first, one round each
//                          (bench/sealcheck runs it beside sealcheck and minisign, round by round)
//
// libcrypto is named faster only when it is more than 3% faster: libsodium is loaded anyway for
// Ed25519, so the lighter program wins a tie.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool hash_libsodium(const std::uint8_t* data, std::size_t size, std::uint8_t digest[64]) {
  crypto_generichash_state state;
  if (crypto_generichash_init(&state, nullptr, 0, 64) != 0) return false;
  if (crypto_generichash_update(&state, data, size) != 0) return false;
  return crypto_generichash_final(&state, digest, 64) == 0;
}

bool hash_libcrypto(const std::uint8_t* data, std::size_t size, std::uint8_t digest[64]) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned int length = 0;
  const bool done = context != nullptr && EVP_DigestInit_ex(context, EVP_blake2b512(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, data, size) == 1 && EVP_DigestFinal_ex(context, digest, &length) == 1 &&
                    length == 64;
  EVP_MD_CTX_free(context);
  return done;
}

// Seconds of one hash of the bytes, or a negative value on failure.
template <class Hash>
double seconds(Hash hash, const std::uint8_t* data, std::size_t size, std::uint8_t digest[64]) {
  const auto start = Clock::now();
  if (!hash(data, size, digest)) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0 || argc > 2) {
    std::fprintf(stderr, "usage: blake2b_speed [file]\n");
    return 2;
  }
  std::vector<std::uint8_t> made;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  int rounds = 3;
  if (argc == 2) {
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= 0) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 2;
    }
    size = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
      std::fprintf(stderr, "cannot map %s\n", argv[1]);
      return 2;
    }
    data = static_cast<const std::uint8_t*>(mapped);
    rounds = 1;
  } else {
    made.resize(32u << 20);
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    data = made.data();
    size = made.size();
  }

  std::uint8_t a[64], b[64];
  // Alternate the two so that a change of load hits both alike.
  double sodium = -1, crypto = -1;
  for (int i = 0; i < rounds; ++i) {
    const double s = seconds(hash_libsodium, data, size, a);
    const double c = seconds(hash_libcrypto, data, size, b);
    if (s < 0 || c < 0 || std::memcmp(a, b, 64) != 0) {
      std::fprintf(stderr, "the two implementations disagree or fail\n");
      return 1;
    }
    sodium = sodium < 0 ? s : std::min(sodium, s);
    crypto = crypto < 0 ? c : std::min(crypto, c);
  }
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  std::printf("libsodium %.3f s %.0f MiB/s\n", sodium, mib / sodium);
  std::printf("libcrypto %.3f s %.0f MiB/s\n", crypto, mib / crypto);
  std::printf("faster: %s\n", crypto * 1.03 < sodium ? "libcrypto" : "libsodium");
  return 0;
}
