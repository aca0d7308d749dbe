/*
 * Carries out the update commands on top of the shared UpdateManager. A check is bracketed by
 * begin_check and finish_check, an installation by take_for_install and end_install, and the
 * network work lies between them, outside the manager's lock. An installation reports its phases
 * as events: started, downloading, installing, or error. Details of a failed download or
 * installation go to the log, while the caller gets a fixed text.
 */
#include "updates/commands.hpp"

#include <atomic>
#include <limits>

#include <fmt/core.h>

#include "updates/log.hpp"
#include "updates/plugin.hpp"
#include "updates/records.hpp"
#include "updates/texts.hpp"

namespace corvel::updates {
namespace {

void send_progress(shell::App& app, std::string phase, std::uint64_t downloaded, std::optional<std::uint64_t> total,
                   const std::string& version) {
  app.emit(kProgressEvent, UpdateProgress{std::move(phase), downloaded, total, version}.to_json());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b avoids the overflow that testing a + b would cause. With a = max - 1
  // and b = 5, a exceeds max - 5, so the result is max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

CommandResult desktop_update_capabilities(shell::App& app) {
  return UpdateCapabilities{app.info().version, true, std::string(kDistribution)}.to_json();
}

CommandResult desktop_update_check(shell::App& app, UpdateManager& manager) {
  // A refused check returns before finish_check, which would otherwise clear the mark of the check
  // already running.
  if (auto begun = manager.begin_check(); !begun) return tl::unexpected(begun.error());
  // Build and check failures end up in one result, so both pass through finish_check and the
  // running mark is cleared.
  auto result = [&]() -> tl::expected<std::optional<updater::Update>, updater::UpdaterError> {
    auto built = build_updater(app);
    if (!built) return tl::unexpected(built.error());
    return built->check_for_update();
  }();
  return manager.finish_check(result);
}

CommandResult desktop_update_install(shell::App& app, UpdateManager& manager) {
  // From here on the installation is marked as running, so the return paths below must call
  // end_install.
  auto taken = manager.take_for_install();
  if (!taken) return tl::unexpected(taken.error());
  const updater::Update update = std::move(*taken);
  send_progress(app, "started", 0, std::nullopt, update.version);

  std::atomic<std::uint64_t> counter{0};
  auto built = build_updater(app);
  tl::expected<std::vector<std::uint8_t>, updater::UpdaterError> package =
      built ? built->download_update(
                  update,
                  [&](std::uint64_t length, std::optional<std::uint64_t> total) {
                    // fetch_add returns the count before this chunk, so the length is added again
                    // for the event: 100 bytes before and a chunk of 50 report 150.
                    const std::uint64_t before = counter.fetch_add(length);
                    send_progress(app, "downloading", saturating_add(before, length), total, update.version);
                  },
                  [&] {
                    const std::uint64_t received = counter.load();
                    // The download is complete, so the received count serves as the total even if
                    // none was announced.
                    send_progress(app, "installing", received, received, update.version);
                  })
            : tl::unexpected(built.error());
  if (!package) {
    // Cleared before the error event, so whoever reacts to it finds no installation running. The
    // update was already taken out, so another attempt needs a new check.
    manager.end_install();
    update_log().warn(fmt::runtime(kLogDownloadFailed), updater::describe_updater_error(package.error()));
    send_progress(app, "error", 0, std::nullopt, update.version);
    return tl::unexpected(std::string(kCouldNotDownload));
  }

  // built holds a value here, because a failed build has already turned package into an error.
  auto installed = built->install_update(update, *package);
  if (!installed) {
    manager.end_install();
    update_log().error(fmt::runtime(kLogInstallFailed), updater::describe_updater_error(installed.error()));
    send_progress(app, "error", package->size(), package->size(), update.version);
    return tl::unexpected(std::string(kCouldNotInstall));
  }
  // The mark is cleared before the restart, which is not expected to come back.
  manager.end_install();
  built->restart_app();
  return shell::Record(nullptr);
}

}  // namespace corvel::updates
