// desktop_control_start, desktop_control_stop and desktop_control_status.
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "control/manager/commands.hpp"
#include "control/manager/keep_awake.hpp"
#include "control/manager/session.hpp"
#include "control/rules/texts.hpp"
#include "os/paths.hpp"
#include "process/program_end.hpp"
#include "runtime/runtime.hpp"

namespace corvel::control {
namespace {

// Fills the two placeholders in order: each search finds the first "{}" still left, so the minimum
// goes in before the maximum, giving "between 60 and 900 seconds". The text must hold both
// placeholders, because replacing at a position that was not found throws.
std::string lease_out_of_range() {
  std::string text = texts::kLeaseOutOfRange;
  text.replace(text.find("{}"), 2, std::to_string(kMinLeaseSeconds));
  text.replace(text.find("{}"), 2, std::to_string(kMaxLeaseSeconds));
  return text;
}

// Gives -1 for a character that is no hex digit; callers must test for that before they combine
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds just `text`, so `lower` must already be in lower case. Bytes outside A to Z are compared
// as they are, whatever the locale.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The picked answer as a file path, or the refusal.
tl::expected<std::filesystem::path, std::string> picked_path(const shell::PickedFolder& picked) {
  // A plain path is not percent-decoded, so a "%20" in a real folder name stays as it is.
  if (picked.form == shell::PickedFolder::Form::path) return std::filesystem::path(picked.text);
  auto path = file_url_to_path(picked.text);
  if (!path) return tl::unexpected(std::string(texts::kNotLocalFolder));
  return *path;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  process::end_program(101);
}

}  // namespace

// An exception from the dialog is not caught here; the start command sees it as a job without a
// result and answers with the picker failure, not with a cancel.
std::optional<shell::PickedFolder> pick_project_folder(shell::App& app) {
  return app.dialogs().pick_folder(texts::kPickerTitle);
}

std::optional<std::filesystem::path> file_url_to_path(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !equals_ascii_lower(url.substr(0, colon), "file")) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" in a folder name
  // survives as a character of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equals_ascii_lower(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // Also reached by the form without a host, "file:/a", which passes; "file:a" is relative and is
  // refused.
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string decoded;
  decoded.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // An escape needs two hex digits after it within the text; "%zz" or a trailing "%4" is copied
    // literally. For "%2E" the digits give 2 * 16 + 14 = 46, a dot.
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
      i += 2;
    } else {
      decoded.push_back(rest[i]);
    }
  }
  return std::filesystem::path(decoded);
}

std::vector<std::filesystem::path> home_folder_candidates(const os::EnvSnapshot& environment,
                                                          std::initializer_list<const char*> names) {
  std::vector<std::filesystem::path> candidates;
  for (const char* name : names) {
    auto value = environment.get(name);
    if (!value) continue;
    if (auto canonical = os::canonicalize(*value)) candidates.emplace_back(std::move(*canonical));
  }
  return candidates;
}

// The checks and the result use the canonical form, so a picked "project/." is recorded as the
// project folder itself.
tl::expected<std::filesystem::path, std::string> validate_project_folder(const std::filesystem::path& path,
                                                                         const os::EnvSnapshot& environment) {
  auto canonical_text = os::canonicalize(path.native());
  if (!canonical_text) return tl::unexpected(std::string(texts::kFolderUnavailable));
  const std::filesystem::path canonical(std::move(*canonical_text));
  std::error_code error;
  // The error code keeps this from throwing; a folder that cannot be examined counts as not being
  // a directory.
  if (!std::filesystem::is_directory(canonical, error)) return tl::unexpected(std::string(texts::kFolderIsFile));
  if (canonical == canonical.root_path() || !canonical.has_relative_path()) {
    return tl::unexpected(std::string(texts::kFolderTooBroad));
  }
  // The home folder itself, or any folder that contains it, is refused.
  for (const auto& home : home_folder_candidates(environment, {"HOME", "USERPROFILE"})) {
    // The argument order matters: this asks whether home lies within the choice. With home
    // "/home/user", the choices "/home/user" and "/home" are refused while "/home/user/project"
    // passes.
    if (os::is_within(home.native(), canonical.native())) return tl::unexpected(std::string(texts::kFolderTooBroad));
  }
  return canonical;
}

void expiry_watcher(shell::App& app, ControlManager manager, std::string session_id) {
  for (;;) {
    manager.options().watcher_pause(manager.options().watcher_interval);
    ControlStatus status = manager.status();
    // A session that was stopped or replaced no longer carries this id, so an old watcher leaves
    // without touching its successor.
    if (!status.session_id || *status.session_id != session_id) return;
    if (status.remaining_seconds != 0) continue;
    // The session can end between the status reading and this call, so the id is checked again as
    // it is ended. Nothing comes back if another caller was first, and then no second event is
    // sent.
    auto ended = manager.end_session_if_current(session_id, texts::kPhaseExpired, texts::kMessageExpired);
    if (!ended) return;
    emit_control_status(app, *ended);
    return;
  }
}

CommandResult desktop_control_start(shell::App& app, ControlManager& manager,
                                    std::optional<std::uint64_t> lease_seconds) {
  const std::uint64_t lease = lease_seconds.value_or(kDefaultLeaseSeconds);
  if (lease < kMinLeaseSeconds || lease > kMaxLeaseSeconds) return tl::unexpected(lease_out_of_range());
  // An early answer that spares the user the picker. Two starts can both pass it while their
  // pickers are open; `start_session` settles which one wins.
  if (manager.status().active) return tl::unexpected(std::string(texts::kSessionAlreadyActive));

  // The result has two layers: an empty outer value means the job failed, an empty inner one that
  // the user cancelled. Waiting here keeps the captured `app` reference valid for the job.
  auto picked = runtime::run_blocking("project folder picker", [&app] { return pick_project_folder(app); }).wait();
  if (!picked) return tl::unexpected(std::string(texts::kPickerFailed));
  if (!*picked) return tl::unexpected(std::string(texts::kNoFolderSelected));
  auto path = picked_path(**picked);
  if (!path) return tl::unexpected(path.error());
  auto root = validate_project_folder(*path, manager.options().environment);
  if (!root) return tl::unexpected(root.error());

  // Requested after every check on the folder, so those refusals have no keep-awake request to
  // undo.
  auto grant = start_keep_awake(manager.options().keep_awake_backend, manager.options().keep_awake_wait);
  if (!grant) return tl::unexpected(grant.error());
  // The guard is handed over here; if the session is refused, the request is released with it.
  auto started = manager.start_session(std::move(*root), std::chrono::seconds(lease), std::move(grant->guard),
                                       std::move(grant->backend));
  if (!started) return tl::unexpected(started.error());
  // Sent before the watcher exists, so its expiry event cannot overtake this one.
  emit_control_status(app, started->status);

  try {
    // Counted before the thread starts and uncounted as the thread's last step, after any expiry
    // event. A count of zero therefore means that no watcher is still using `app`, which the
    // detached thread holds by reference.
    manager.count_watcher(+1);
    std::thread([&app, manager, id = started->session_id]() mutable {
      expiry_watcher(app, manager, id);
      manager.count_watcher(-1);
    }).detach();
  } catch (const std::system_error&) {
    // The session is already recorded at this point and would have no watcher to end it, so the
    // program ends instead of answering.
    fatal("failed to spawn the desktop-control expiry watcher thread");
  }
  return control_status_answer(started->status);
}

// Without a session this still answers "stopped" and sends the event.
CommandResult desktop_control_stop(shell::App& app, ControlManager& manager) {
  ControlStatus status = manager.end_session(texts::kPhaseStopped, texts::kMessageStopped);
  emit_control_status(app, status);
  return control_status_answer(status);
}

CommandResult desktop_control_status(shell::App& app, ControlManager& manager) {
  auto check = manager.require_active_session();
  // Expiry is recognised by its sentence, so the manager must refuse with exactly this text. Any
  // other refusal, such as having no session, just reports the current status.
  ControlStatus status = !check && check.error() == texts::kSessionExpired
                             ? manager.end_session(texts::kPhaseExpired, texts::kMessageExpired)
                             : manager.status();
  emit_control_status(app, status);
  return control_status_answer(status);
}

}  // namespace corvel::control
