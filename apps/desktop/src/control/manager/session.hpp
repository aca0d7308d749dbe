#pragma once
// Starting and ending sessions: the project-folder choice and check, the lease bounds and the
// expiry watcher. The three commands (desktop_control_start, _stop, _status) are declared in
// commands.hpp.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "control/manager/manager.hpp"
#include "os/environment.hpp"
#include "shell/app.hpp"

namespace corvel::control {

// Shows the native folder picker and waits for the user; nothing when cancelled. Blocks: run it
// as a job on the blocking pool.
std::optional<shell::PickedFolder> pick_project_folder(shell::App& app);

// The local path a file URL names (no host, or the host "localhost"), percent-decoded; nothing
// for any other URL.
std::optional<std::filesystem::path> file_url_to_path(std::string_view url);

// The canonical form of each listed variable's folder, in the order of `names`; a variable that
// is unset or whose folder cannot be made canonical gives none.
std::vector<std::filesystem::path> home_folder_candidates(const os::EnvSnapshot& environment,
                                                          std::initializer_list<const char*> names);

// The canonical project folder, or the sentence the start is refused with.
tl::expected<std::filesystem::path, std::string> validate_project_folder(const std::filesystem::path& path,
                                                                         const os::EnvSnapshot& environment);

// The body of a session's expiry watcher: checks once every watcher interval and ends the session once less than one whole second of its lease is left.
void expiry_watcher(shell::App& app, ControlManager manager, std::string session_id);

}  // namespace corvel::control
