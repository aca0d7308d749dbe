/*
 * Walks the bytes with next_code_point, either copying or checking them; each step is at least one
 * byte long, so both loops end.
 */
#include "os/utf8.hpp"

#include <cstddef>

#include "os/utf8_reader.hpp"

namespace corvel::os {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A starting size, not a bound: one bad byte becomes three.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = next_code_point(bytes, pos);
    if (step.valid) {
      // Valid sequences are copied as they stand, not encoded again.
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append(kReplacement);
    }
    pos += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = next_code_point(bytes, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

}  // namespace corvel::os
