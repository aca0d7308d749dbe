/*
 * Runs an approved visual action through an adapter and builds the JSON records of captures and
 * results. The worker looks at the shared stop flag and the lease on both sides of the adapter
 * call, so a late stop or expiry replaces the outcome with a refusal. The adapter supplied here
 * refuses every request.
 */
#include "control/manager/visual_worker.hpp"

#include "control/rules/action_texts.hpp"

namespace corvel::control {

shell::Record ScreenCapture::to_json() const {
  shell::Record record = shell::Record::object();
  record["scope"] = scope;
  record["mimeType"] = mime_type;
  record["width"] = width;
  record["height"] = height;
  record["logicalX"] = logical_x;
  record["logicalY"] = logical_y;
  record["logicalWidth"] = logical_width;
  record["logicalHeight"] = logical_height;
  record["byteLength"] = byte_length;
  record["dataBase64"] = data_base64;
  return record;
}

shell::Record VisualResult::to_json() const {
  shell::Record record = shell::Record::object();
  record["actionId"] = action_id;
  record["kind"] = kind;
  record["summary"] = summary;
  if (screenshot) record["screenshot"] = screenshot->to_json();
  return record;
}

tl::expected<VisualOutcome, std::string> RefusingVisualAdapter::perform(const VisualActionRequest&) {
  return tl::unexpected(std::string(action_texts::kVisualAdapterUnavailable));
}

VisualAdapter& platform_visual_adapter() {
  static RefusingVisualAdapter adapter;
  return adapter;
}

tl::expected<VisualOutcome, std::string> run_visual_worker(const ApprovedVisualAction& approved, VisualAdapter& adapter,
                                                           const std::function<Instant()>& now) {
  RunningVisualAction& running = *approved.running;
  // A lease ending exactly now counts as over. Raising the flag makes that case leave through the
  // stop check below, with its sentence.
  if (now() >= approved.lease_expires_at) running.stop.store(true);
  if (running.stop.load()) return tl::unexpected(std::string(action_texts::kStoppedBeforeAction));
  auto outcome = adapter.perform(approved.request);
  // Stop is tested before the lease, so it wins when both apply. The outcome is dropped even if
  // the adapter succeeded.
  if (running.stop.load()) return tl::unexpected(std::string(action_texts::kStoppedDuringAction));
  if (now() >= approved.lease_expires_at) {
    running.stop.store(true);
    return tl::unexpected(std::string(action_texts::kLeaseExpiredDuringAction));
  }
  return outcome;
}

}  // namespace corvel::control
