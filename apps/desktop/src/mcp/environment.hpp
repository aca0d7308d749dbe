#pragma once
// A snapshot of a process environment. The program takes one of its own environment when it
// needs it; tests hand in a snapshot of their choosing instead of changing the real one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::mcp {

class Environment {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  Environment() = default;
  explicit Environment(Pairs pairs) : pairs_(std::move(pairs)) {}

  // The environment of this process now.
  static Environment capture();

  // The value of `name` (names compare case-sensitively, as this host compares them).
  std::optional<std::string> get(std::string_view name) const;
  const Pairs& pairs() const { return pairs_; }

 private:
  Pairs pairs_;
};

}  // namespace corvel::mcp
