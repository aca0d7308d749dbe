#pragma once
// The two requests the page sends for approved actions: a proposed inspection
// (`TerminalRequest`) and a proposed visual action (`VisualActionRequest`). Their readers live
// in terminal_request.cpp and visual_request.cpp (declared in request_readers.hpp). Beside the
// inspection request, the record it becomes once checked and waiting for approval
// (`PendingTerminalAction`): the action table keeps it, the approval dialog's text reads it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvel::control {

// Monotonic time, which approval windows and leases are measured in.
using Instant = std::chrono::steady_clock::time_point;

struct TerminalRequest {
  std::vector<std::string> argv;
  std::optional<std::string> working_directory;
  std::optional<std::uint64_t> timeout_ms;
};

struct PendingTerminalAction {
  std::string session_id;
  std::filesystem::path project_root;
  std::filesystem::path working_directory;
  std::string program;
  std::vector<std::string> argv;
  std::chrono::milliseconds timeout{0};
  std::optional<std::string> confirmation_token;
  Instant token_expires_at{};
  Instant created_at{};
};

enum class MouseButton { left, right, center };
enum class KeyModifier { command, control, option, shift };

struct CaptureScreen {
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
};
struct MouseMove {
  double x{0};
  double y{0};
};
struct MouseClick {
  double x{0};
  double y{0};
  MouseButton button{MouseButton::left};
  std::optional<std::uint8_t> click_count;
};
struct Scroll {
  std::int32_t delta_x{0};
  std::int32_t delta_y{0};
};
struct TypeText {
  std::string text;
};
struct KeyPress {
  std::string key;
  std::vector<KeyModifier> modifiers;
};

// A request tagged by "kind"; the alternatives are in the order of their tags.
struct VisualActionRequest {
  std::variant<CaptureScreen, MouseMove, MouseClick, Scroll, TypeText, KeyPress> action;

  // "capture_screen", "mouse_move", ...
  std::string_view kind() const;
};

std::string_view button_name(MouseButton button);  // "left", "right", "center"

}  // namespace corvel::control
