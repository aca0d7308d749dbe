#pragma once
// The application-update component: reads the release feed over HTTPS, downloads the package
// with progress callbacks, verifies its minisign signature, and starts the installer.
//
// Network rules: HTTPS only, certificates verified, redirects only to HTTPS; a connection within
// 15 s, no 30 s without a received byte, the whole feed within 60 s and the whole package within
// 2 hours (512 MiB at 75 KB/s, a line of about 0.6 Mbit/s); a feed of at most 1 MiB and a package
// of at most 512 MiB (refused from its Content-Length, stopped when it grows past). The
// limits, the trusted certificates and the process-exit hook come only from `Options`, which
// tests fill; nothing is read from the environment for them.
//
// Installing on Linux: the verified bytes are written into a new private folder (0700)
// "corvel-update-XXXXXX" under the temporary folder ($TMPDIR when absolute, else /tmp), as a new
// file (O_EXCL|O_NOFOLLOW, mode 0700) under a temporary name, synced, renamed to
// "corvel-installer" once complete (a write cut short never leaves a file of that name), and
// started with the argument vector `<path> --passive` (or --basic-ui / --quiet for the other
// install modes), never through a shell; then the process ends through the exit hook with status
// 0. The folder holds a lock file, "corvel-update.lock", locked (flock) while the installer is
// written and, inherited as its descriptor 3, while the installer runs. Each update check first
// removes the "corvel-update-*" folders of the user whose lock it can take: those that earlier
// runs left, never one that another running program or installer holds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "updater/feed.hpp"

namespace corvel::updater {

struct Limits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds stall_timeout{30'000};
  std::chrono::milliseconds feed_timeout{60'000};
  std::chrono::milliseconds package_timeout{2 * 60 * 60 * 1'000};
  std::uint64_t max_feed_bytes{1024 * 1024};
  std::uint64_t max_package_bytes{512ull * 1024 * 1024};
};

// Ends the process with a status; the real one ends the trees of the other children started by
// this program (process::end_program), flushes the standard streams and calls _exit.
using ExitHook = std::function<void(int status)>;
void exit_process(int status);

struct Options {
  Limits limits;
  std::string ca_file;  // empty: the system's certificate store
  ExitHook exit = exit_process;
  std::filesystem::path temp_root;  // empty: the system's temporary folder
};

struct UpdaterError {
  std::string message;
};

// The error's text, for diagnostic records.
std::string describe_updater_error(const UpdaterError& error);

struct Update {
  std::string version;          // the new version, as the feed gives it
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  std::string download_url;
  std::string signature;  // Base64 text of a minisign signature file
};

using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;
using FinishCallback = std::function<void()>;

class Updater {
 public:
  // From the "updater" plug-in settings: "endpoints" (HTTPS URLs), "pubkey" (Base64 text of a
  // minisign public-key file) and "windows"."installMode" ("passive", "basicUi" or "quiet").
  static tl::expected<Updater, UpdaterError> build(const nlohmann::json& settings, std::string current_version,
                                                   Options options = {});

  // An update when the feed's version is greater than the running one, else nothing. Removes the
  // update folders that earlier runs left in the temporary folder first.
  tl::expected<std::optional<Update>, UpdaterError> check_for_update() const;

  // Downloads the package, calls `on_chunk` for every piece and `on_finish` after the last one,
  // then verifies it (prehashed and legacy signatures alike); gives the verified bytes.
  tl::expected<std::vector<std::uint8_t>, UpdaterError> download_update(const Update& update,
                                                                        const ChunkCallback& on_chunk,
                                                                        const FinishCallback& on_finish) const;

  // Starts the installer and ends the process; comes back only with an error, or when a test's
  // exit hook returns.
  tl::expected<void, UpdaterError> install_update(const Update& update, std::span<const std::uint8_t> package) const;

  // This shell cannot restart itself; since installing already ends the process here, this ends
  // it the same way (status 0).
  void restart_app() const;

  const std::vector<std::string>& endpoints() const { return endpoints_; }

 private:
  Updater() = default;
  // Options::temp_root, or the system's temporary folder.
  std::filesystem::path temp_root() const;

  std::vector<std::string> endpoints_;
  std::string pubkey_;
  std::string install_switch_;
  std::string current_version_;
  Options options_;
};

// Verifies `package` against the Base64 texts of a signature file and a public-key file,
// decoded as they are (no white space trimmed).
tl::expected<void, UpdaterError> verify_package_signature(std::span<const std::uint8_t> package,
                                                          const std::string& signature_text,
                                                          const std::string& pubkey_text);

}  // namespace corvel::updater
