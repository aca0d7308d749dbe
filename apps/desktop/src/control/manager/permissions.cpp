// desktop_control_permissions, desktop_control_screen_metadata and the two permission requests.
#include "control/manager/permissions.hpp"

#include <cmath>

#include "control/manager/commands.hpp"
#include "control/rules/texts.hpp"
#include "runtime/runtime.hpp"

namespace corvel::control {
namespace {

// JSON has no form for infinity or NaN, so both are written as null.
shell::Record finite_or_null(double value) {
  return std::isfinite(value) ? shell::Record(value) : shell::Record(nullptr);
}

// The session check comes first, so without a session the platform is not asked at all. The
// request runs as a blocking job and can fail on two levels: the outer result means that the job
// itself failed and gives the fixed job_failed text, the inner one carries the platform's refusal.
// Only when both succeed is a new report built.
CommandResult request_permission(ControlManager& manager, const char* job_failed) {
  if (auto session = manager.require_active_session(); !session) return tl::unexpected(session.error());
  auto requested = runtime::run_blocking("platform permission request", request_platform_permission).wait();
  if (!requested) return tl::unexpected(std::string(job_failed));
  if (!*requested) return tl::unexpected(requested->error());
  return permissions_report().to_json();
}

}  // namespace

// Keys are written in the order they are set here, and the permission tests compare the whole
// text, so reordering these lines changes the answer.
shell::Record PermissionEntry::to_json() const {
  shell::Record record = shell::Record::object();
  record["implemented"] = implemented;
  record["status"] = status;
  record["requiredPermission"] = required_permission;
  record["detail"] = detail;
  return record;
}

shell::Record ControlPermissions::to_json() const {
  shell::Record record = shell::Record::object();
  record["platform"] = platform;
  record["screen"] = screen.to_json();
  record["input"] = input.to_json();
  record["keepAwake"] = keep_awake.to_json();
  record["projectProcesses"] = project_processes.to_json();
  return record;
}

// Only the four logical values are doubles and need finite_or_null. The pixel sizes and capture
// limits are integers, which are always finite.
shell::Record ScreenMetadata::to_json() const {
  shell::Record record = shell::Record::object();
  record["implemented"] = implemented;
  record["platform"] = platform;
  record["scope"] = scope;
  record["logicalX"] = finite_or_null(logical_x);
  record["logicalY"] = finite_or_null(logical_y);
  record["logicalWidth"] = finite_or_null(logical_width);
  record["logicalHeight"] = finite_or_null(logical_height);
  record["pixelWidth"] = pixel_width;
  record["pixelHeight"] = pixel_height;
  record["screenPermission"] = screen_permission;
  record["inputPermission"] = input_permission;
  record["maxCaptureWidth"] = max_capture_width;
  record["maxCaptureHeight"] = max_capture_height;
  record["maxCaptureBytes"] = max_capture_bytes;
  record["detail"] = detail;
  return record;
}

// The values are matched to the fields by position: implemented, status, required permission,
// detail. The last three are all strings, so a swapped pair would still compile.
PermissionEntry windows_screen_permission() {
  return {false, texts::kStatusNotImplemented, texts::kScreenRequiredPermission, texts::kVisualAdapterUnavailable};
}

PermissionEntry windows_input_permission() {
  return {false, texts::kStatusNotImplemented, texts::kInputRequiredPermission, texts::kVisualAdapterUnavailable};
}

// Uses no session or manager state, so the answer is the same before, during and after a session.
// The entries are positional too: screen, input, keep-awake, project processes.
ControlPermissions permissions_report() {
  return {texts::kPlatform,
          windows_screen_permission(),
          windows_input_permission(),
          {true, texts::kKeepAwakeStatus, texts::kKeepAwakeRequiredPermission, texts::kKeepAwakeDetail},
          {true, texts::kProjectProcessesStatus, texts::kProjectProcessesRequiredPermission,
           texts::kProjectProcessesDetail}};
}

// The logical and pixel sizes keep their zero defaults because there is no screen to describe. The
// capture limits are filled in all the same.
ScreenMetadata windows_screen_metadata() {
  ScreenMetadata metadata;
  metadata.implemented = false;
  metadata.platform = texts::kPlatform;
  metadata.scope = texts::kScreenScopeUnavailable;
  metadata.screen_permission = texts::kStatusNotImplemented;
  metadata.input_permission = texts::kStatusNotImplemented;
  metadata.max_capture_width = kMaxCaptureWidth;
  metadata.max_capture_height = kMaxCaptureHeight;
  metadata.max_capture_bytes = kMaxCaptureBytes;
  metadata.detail = texts::kVisualAdapterUnavailable;
  return metadata;
}

tl::expected<void, std::string> request_platform_permission() {
  return tl::unexpected(std::string(texts::kVisualAdapterUnavailable));
}

CommandResult desktop_control_permissions() { return permissions_report().to_json(); }

// The session only gates the answer and nothing from it goes into the metadata. An expired session
// is refused here but not ended.
CommandResult desktop_control_screen_metadata(ControlManager& manager) {
  if (auto session = manager.require_active_session(); !session) return tl::unexpected(session.error());
  return windows_screen_metadata().to_json();
}

// Differs from the input request only in the text used when the job itself fails; both make the
// same platform request.
CommandResult desktop_control_request_screen_permission(ControlManager& manager) {
  return request_permission(manager, texts::kScreenPermissionJobFailed);
}

CommandResult desktop_control_request_input_permission(ControlManager& manager) {
  return request_permission(manager, texts::kInputPermissionJobFailed);
}

}  // namespace corvel::control
