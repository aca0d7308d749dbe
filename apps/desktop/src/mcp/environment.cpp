/*
 * Copies the process environment into name and value pairs and looks names up in that copy, so
 * later changes to the real environment do not show. A lookup returns the first match.
 */
#include "mcp/environment.hpp"

#include <cstring>

extern char** environ;

namespace corvel::mcp {

Environment Environment::capture() {
  Pairs pairs;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    // The first "=" divides the entry, so A=b=c gives the name A and the value b=c.
    const char* eq = std::strchr(text, '=');
    if (eq == nullptr) continue;
    pairs.emplace_back(std::string(text, eq), std::string(eq + 1));
  }
  return Environment(std::move(pairs));
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace corvel::mcp
