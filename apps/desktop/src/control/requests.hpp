#pragma once
// Placeholder of the request records until the inspection and visual readers land.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::control {

struct TerminalRequest {
  std::vector<std::string> argv;
  std::optional<std::string> working_directory;
  std::optional<std::uint64_t> timeout_ms;
};

struct VisualActionRequest {};

}  // namespace corvel::control
