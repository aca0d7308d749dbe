/*
 * Keeps the update state consistent between commands that may overlap. begin_check sets a mark
 * that finish_check clears, and take_for_install sets one that end_install clears; the mutex is
 * released in between, so the marks alone refuse a second caller during long work. The kept update
 * travels from finish_check to take_for_install.
 */
#include "updates/manager.hpp"

#include <fmt/core.h>

#include "updates/log.hpp"
#include "updates/records.hpp"
#include "updates/texts.hpp"

namespace corvel::updates {

tl::expected<void, std::string> UpdateManager::begin_check() {
  std::lock_guard lock(mutex_);
  if (installing_) return tl::unexpected(std::string(kAlreadyInstalling));
  if (checking_) return tl::unexpected(std::string(kAlreadyChecking));
  checking_ = true;
  return {};
}

CommandResult UpdateManager::finish_check(
    const tl::expected<std::optional<updater::Update>, updater::UpdaterError>& result) {
  std::lock_guard lock(mutex_);
  // Cleared before the result is looked at, so a failed check does not block the next one.
  checking_ = false;
  if (!result) {
    pending_update_.reset();
    update_log().warn(fmt::runtime(kLogCheckFailed), updater::describe_updater_error(result.error()));
    return tl::unexpected(std::string(kCouldNotCheck));
  }
  shell::Record answer(nullptr);
  if (*result) answer = UpdateInfo::from_update(**result).to_json();
  // An empty result also replaces an update kept earlier, so that one can no longer be installed.
  pending_update_ = *result;
  return answer;
}

tl::expected<updater::Update, std::string> UpdateManager::take_for_install() {
  std::lock_guard lock(mutex_);
  if (installing_) return tl::unexpected(std::string(kAlreadyInstalling));
  // Emptying the slot while taking means one check feeds at most one installation. If nothing was
  // kept, installing_ stays false and no end_install is due.
  std::optional<updater::Update> taken = std::exchange(pending_update_, std::nullopt);
  if (!taken) return tl::unexpected(std::string(kCheckFirst));
  installing_ = true;
  return std::move(*taken);
}

void UpdateManager::end_install() {
  std::lock_guard lock(mutex_);
  installing_ = false;
}

bool UpdateManager::has_pending_update() const {
  std::lock_guard lock(mutex_);
  return pending_update_.has_value();
}

bool UpdateManager::checking() const {
  std::lock_guard lock(mutex_);
  return checking_;
}

bool UpdateManager::installing() const {
  std::lock_guard lock(mutex_);
  return installing_;
}

}  // namespace corvel::updates
