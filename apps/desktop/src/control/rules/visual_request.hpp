#pragma once
// Visual action requests: their checks, the summary and the approval dialog's text. The reader
// (`read_visual_request`) is declared in request_readers.hpp.

#include <cstddef>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "control/rules/requests.hpp"

namespace corvel::control {

inline constexpr std::uint32_t MIN_CAPTURE_EDGE = 160;
inline constexpr std::uint32_t MAX_CAPTURE_WIDTH = 1440;
inline constexpr std::uint32_t MAX_CAPTURE_HEIGHT = 1000;
inline constexpr std::uint32_t MAX_CAPTURE_MIB = 6;
inline constexpr double MAX_DESKTOP_COORDINATE = 100000;
inline constexpr std::int64_t MAX_SCROLL_DELTA = 2000;
inline constexpr std::size_t MAX_TYPED_TEXT_BYTES = 1024;
inline constexpr std::size_t MAX_TYPED_TEXT_CHARS = 512;
inline constexpr std::size_t MAX_KEY_MODIFIERS = 4;

// The checks by kind; the first failure is the answer.
tl::expected<void, std::string> check_visual_request(const VisualActionRequest& request);

// One line telling what the action does, as the approval dialog shows it.
std::string visual_summary(const VisualActionRequest& request);

// The approval dialog's text: the fixed opening, the summary and the fixed closing.
std::string visual_confirmation_text(const VisualActionRequest& request);

}  // namespace corvel::control
