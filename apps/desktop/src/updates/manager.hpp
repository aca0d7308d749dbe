#pragma once
// The update state the two update commands share: the update found by the last successful
// check, and whether a check or an installation is under way. One mutex, held for one
// operation at a time; never while the network is used or an event is sent.

#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "lib/commands.hpp"
#include "updater/updater.hpp"

namespace corvel::updates {

class UpdateManager {
 public:
  UpdateManager() = default;

  // Marks a check as running, unless an installation (tested first) or a check is.
  tl::expected<void, std::string> begin_check();
  // Ends the check with what the component said: keeps the update (or none) and answers its
  // `UpdateInfo` or null; on failure clears the kept update, records why, and refuses.
  CommandResult finish_check(const tl::expected<std::optional<updater::Update>, updater::UpdaterError>& result);

  // Takes the kept update out for an installation and marks the installation as running.
  tl::expected<updater::Update, std::string> take_for_install();
  void end_install();

  bool has_pending_update() const;
  bool checking() const;
  bool installing() const;

 private:
  mutable std::mutex mutex_;
  std::optional<updater::Update> pending_update_;
  bool checking_{false};
  bool installing_{false};
};

}  // namespace corvel::updates
