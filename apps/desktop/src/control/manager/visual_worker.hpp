#pragma once
// Carrying out an approved visual action: the platform adapter behind its interface, the worker
// with its stop and lease rules, and the answer records.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "control/manager/actions.hpp"
#include "control/rules/requests.hpp"
#include "shell/invocation.hpp"

namespace corvel::control {

struct ScreenCapture {
  std::string scope;
  std::string mime_type;
  std::uint32_t width{0};
  std::uint32_t height{0};
  double logical_x{0};
  double logical_y{0};
  double logical_width{0};
  double logical_height{0};
  std::uint64_t byte_length{0};
  std::string data_base64;

  shell::Record to_json() const;
};

// What an adapter reports for an action it performed.
struct VisualOutcome {
  std::string kind;
  std::string summary;
  std::optional<ScreenCapture> screenshot;
};

struct VisualResult {
  std::string action_id;
  std::string kind;
  std::string summary;
  std::optional<ScreenCapture> screenshot;  // the key is left out when there is none

  shell::Record to_json() const;
};

// Performs one visual action on the desktop, or refuses it with a sentence. Called on a
// blocking-pool thread, never under the manager's lock.
class VisualAdapter {
 public:
  virtual ~VisualAdapter() = default;
  virtual tl::expected<VisualOutcome, std::string> perform(const VisualActionRequest& request) = 0;
};

// This platform's adapter: performs nothing and always refuses.
class RefusingVisualAdapter final : public VisualAdapter {
 public:
  tl::expected<VisualOutcome, std::string> perform(const VisualActionRequest& request) override;
};

// The adapter the program uses.
VisualAdapter& platform_visual_adapter();

// Runs the approved action unless its stop flag is raised or the lease is over, before or after
// the adapter's work. `now` reads the monotonic clock.
tl::expected<VisualOutcome, std::string> run_visual_worker(const ApprovedVisualAction& approved, VisualAdapter& adapter,
                                                           const std::function<Instant()>& now);

}  // namespace corvel::control
