#pragma once
// Filling the "{}" of a fixed sentence.

#include <string>
#include <string_view>

namespace corvel::control {

// `pattern` with its first "{}" replaced by `value`.
inline std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace corvel::control
