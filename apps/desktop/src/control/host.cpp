/*
 * Wraps the random source, path resolution and the environment of a POSIX system, and decodes byte
 * strings that may not be UTF-8. Failed system calls come back as the strerror text in a
 * tl::expected, never as an exception of their own. The functions share no state; a snapshot keeps
 * the values found at its capture, whatever happens to the environment later.
 */
#include "control/host.hpp"

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace corvel::control::host {

tl::expected<void, std::string> fill_random(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // getrandom may give fewer bytes than asked: after 10 of 32 the next call asks for 22 at
    // offset 10. An empty span makes no call and succeeds.
    ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Bytes already written stay in the caller's buffer, so its content is of no use after an
      // error.
      return tl::unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The narrowed second byte rules out overlong forms (E0, F0), surrogates (ED) and values
      // above U+10FFFF (F4).
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;  // not a lead byte: a subpart of its own
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a sequence cut short is one maximal subpart.
    std::size_t k = 1;
    // For E2 82 41, k stops at 2 of 3: one replacement is written, i moves by 2, and 41 is read
    // again as the letter A.
    while (k < length && i + k < n) {
      unsigned char c = at(i + k);
      bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

tl::expected<std::filesystem::path, std::string> canonicalize(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // c_str() would end at the NUL, so a different, shorter path would be resolved.
  if (text.find('\0') != std::string::npos) return tl::unexpected(std::string("path holds a NUL byte"));
  // With a null buffer realpath allocates the result, which has to be released with free once it
  // is copied.
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (!resolved) return tl::unexpected(std::string(std::strerror(errno)));
  std::filesystem::path canonical(resolved);
  std::free(resolved);
  return canonical;
}

EnvironmentSnapshot EnvironmentSnapshot::capture(std::initializer_list<const char*> names) {
  std::map<std::string, std::string> values;
  for (const char* name : names) {
    if (const char* value = std::getenv(name)) values.emplace(name, value);
  }
  return EnvironmentSnapshot(std::move(values));
}

std::optional<std::string> EnvironmentSnapshot::get(std::string_view name) const {
  // The map's transparent std::less<> lets a string_view be looked up without building a string.
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvel::control::host
