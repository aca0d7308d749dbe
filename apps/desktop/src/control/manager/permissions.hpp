#pragma once
// The permissions report and the screen metadata of this build's visual adapter, which (as in
// the Windows program) implements neither screen capture nor input and refuses every visual
// request with texts::kVisualAdapterUnavailable.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "shell/invocation.hpp"

namespace corvel::control {

struct PermissionEntry {
  bool implemented{false};
  std::string status;
  std::string required_permission;
  std::string detail;

  shell::Record to_json() const;
};

struct ControlPermissions {
  std::string platform;
  PermissionEntry screen;
  PermissionEntry input;
  PermissionEntry keep_awake;
  PermissionEntry project_processes;

  shell::Record to_json() const;
};

struct ScreenMetadata {
  bool implemented{false};
  std::string platform;
  std::string scope;
  double logical_x{0};
  double logical_y{0};
  double logical_width{0};
  double logical_height{0};
  std::uint64_t pixel_width{0};
  std::uint64_t pixel_height{0};
  std::string screen_permission;
  std::string input_permission;
  std::uint32_t max_capture_width{0};
  std::uint32_t max_capture_height{0};
  std::uint64_t max_capture_bytes{0};
  std::string detail;

  shell::Record to_json() const;
};

inline constexpr std::uint32_t kMaxCaptureWidth = 1440;
inline constexpr std::uint32_t kMaxCaptureHeight = 1000;
inline constexpr std::uint64_t kMaxCaptureBytes = 6ULL * 1024 * 1024;

PermissionEntry windows_screen_permission();
PermissionEntry windows_input_permission();
ControlPermissions permissions_report();
ScreenMetadata windows_screen_metadata();
// Asks the platform for screen or input access: this adapter always refuses.
tl::expected<void, std::string> request_platform_permission();

}  // namespace corvel::control
