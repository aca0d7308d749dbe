#pragma once
// The shell's own commands and the permission allow-list that governs them and the plug-ins'
// commands.
//
// Names: every command of the shell or of a plug-in is "<family>:<command>" ("event:listen",
// "app:version", "opener:open_url"); a name without ":" is one of the program's own commands,
// which the allow-list does not govern. A shell or plug-in command runs only when the context's
// allow-list names it for the calling window's label and the content is local.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace corvel::shell {

// The built-in commands this shell answers itself.
inline constexpr std::string_view kEventListen = "event:listen";      // {event} -> handler id
inline constexpr std::string_view kEventUnlisten = "event:unlisten";  // {event, handler} -> null
inline constexpr std::string_view kAppVersion = "app:version";        // -> "0.5.0"
inline constexpr std::string_view kAppName = "app:name";              // -> "Corvel"
inline constexpr std::string_view kAppIdentifier = "app:identifier";  // -> "app.halvoreen.desktop"

// The plug-ins' own commands (never on the allow-list of this program).
inline constexpr std::string_view kOpenerOpenUrl = "opener:open_url";
inline constexpr std::string_view kDialogMessage = "dialog:message";
inline constexpr std::string_view kDialogOpen = "dialog:open";
inline constexpr std::string_view kUpdaterCheck = "updater:check";

// Texts of the shell.
inline constexpr std::string_view kNotLocalContent = "Commands are answered only for the pages embedded in Corvel.";
inline constexpr std::string_view kMalformedCall = "The command call is not a valid bridge message.";

struct ShellCommand {
  std::string family;
  std::string command;
};

// The family and command of a shell or plug-in command name, or nothing for a name without ":".
std::optional<ShellCommand> split_shell_command(std::string_view name);

// Whether `pattern` ("main", "*", "main-*") matches a window label.
bool window_label_matches(std::string_view pattern, std::string_view label);

// Whether the allow-list grants `command` to the window `label` for content that is local or not.
bool is_allowed(const std::vector<AllowedCommand>& allowed, const ShellCommand& command, std::string_view label,
                bool local_content);

// "Command <name> is not allowed for this window by Corvel's permissions."
std::string not_allowed(std::string_view name);

}  // namespace corvel::shell
