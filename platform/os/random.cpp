/*
 * Collects kernel random bytes, looping until the span is full, and spells 32 of them as hex. An
 * error ends either function at once, so no partly random identifier is returned.
 */
#include "os/random.hpp"

#include <array>
#include <cerrno>

#include <sys/random.h>

#include "os/unique_fd.hpp"

namespace corvel::os {

tl::expected<void, Error> fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may give fewer bytes than asked, so each call continues at done; an empty span
    // makes no call.
    const ssize_t got = retry_on_interrupt([&] { return ::getrandom(out.data() + done, out.size() - done, 0); });
    if (got < 0) return tl::unexpected(Error::from_errno(errno));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

tl::expected<std::string, Error> random_hex_id() {
  std::array<std::byte, 32> bytes{};
  if (auto filled = fill_random(bytes); !filled) return tl::unexpected(filled.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    // High half first: 0x3C becomes "3c".
    hex.push_back(kDigits[v >> 4]);
    hex.push_back(kDigits[v & 0x0F]);
  }
  return hex;
}

}  // namespace corvel::os
