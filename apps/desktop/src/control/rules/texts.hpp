/*
 * Holds the wording and the identifiers of desktop control as compile-time C strings, with no
 * logic of its own. Short lower-case values such as the phases and statuses are identifiers, while
 * the full sentences are messages and explanations. Being `inline constexpr`, each constant has
 * one definition shared by the files that include the header. Two kinds of text need care when
 * edited: the pattern with `{}` placeholders, and the long texts built from several adjacent
 * literals.
 */
#pragma once
// The fixed texts of desktop control's state, sessions, keep-awake request and permissions
// report. This build stands in for the Windows program, so the texts that name Windows or macOS
// are kept as that program shows them; a port swaps them here.

namespace corvel::control::texts {

// The status event.
inline constexpr const char* kStatusEvent = "corvel://desktop-control-status";

// Phases and their messages.
inline constexpr const char* kPhaseIdle = "idle";
// Phases are kept apart from their messages, so a sentence can be reworded without changing the
// identifier that goes with it.
inline constexpr const char* kPhaseReady = "ready";
inline constexpr const char* kPhaseAwaitingConfirmation = "awaiting_confirmation";
inline constexpr const char* kPhaseRunning = "running";
inline constexpr const char* kPhaseStopped = "stopped";
inline constexpr const char* kPhaseExpired = "expired";

// Each phase has a message here, and `ready` has two; a new phase needs an entry in both groups.
inline constexpr const char* kMessageIdle = "Desktop control is off.";
inline constexpr const char* kMessageStarted = "Desktop control is ready.";  // stored, never shown
inline constexpr const char* kMessageReady = "Desktop control is ready for this project.";
inline constexpr const char* kMessageAwaitingConfirmation = "A one-time desktop action needs your approval.";
inline constexpr const char* kMessageRunning = "An approved one-time desktop action is running.";
inline constexpr const char* kMessageStopped = "Desktop control was stopped by you.";
// Tells an ending by timeout apart from a stop by the user, matching the separate `stopped` and
// `expired` phases.
inline constexpr const char* kMessageExpired = "Desktop control expired and was stopped.";

// The session check and the start.
inline constexpr const char* kNoActiveSession = "Start desktop control and choose a project first.";
inline constexpr const char* kSessionExpired = "The desktop-control session has expired.";
inline constexpr const char* kSessionAlreadyActive =
    "Stop the current desktop-control session before starting another one.";
// Takes two values, the lower bound first. `fill` in sentence.hpp replaces only the first `{}`, so
// with it both bounds take two calls: filling in 1 leaves "between 1 and {} seconds", and filling
// in 9 completes the sentence.
inline constexpr const char* kLeaseOutOfRange = "Desktop-control sessions must last between {} and {} seconds.";
inline constexpr const char* kPickerFailed = "Corvel could not open the project folder picker.";
// Worded apart from `kPickerFailed`: here no folder was chosen, there the picker itself did not
// open.
inline constexpr const char* kNoFolderSelected = "No project folder was selected.";
inline constexpr const char* kNotLocalFolder = "Corvel can only use a local project folder.";
inline constexpr const char* kFolderUnavailable = "The selected project folder is unavailable.";
inline constexpr const char* kFolderIsFile = "Choose a project folder, not a file.";
inline constexpr const char* kFolderTooBroad = "Choose a specific project folder, not a disk or home folder.";
inline constexpr const char* kPickerTitle = "Choose the one project Corvel may work in";
// Prefix of a failure of the secure random source, followed by the source's description.
inline constexpr const char* kErrorPrefix = "Error: ";

// The keep-awake request.
inline constexpr const char* kKeepAwakeBackend = "Windows execution-state assertion";
inline constexpr const char* kKeepAwakeRefused = "Windows did not grant a keep-awake assertion.";

// The permissions report and the screen metadata.
inline constexpr const char* kPlatform = "windows";
// Adjacent literals are joined without a separator, so the space that ends the first piece keeps
// "attempted," and "and" apart. The same holds for the other texts split over several lines.
inline constexpr const char* kVisualAdapterUnavailable =
    "Corvel's Windows visual-control adapter is not implemented. No capture or input is attempted, "
    "and elevated windows are never claimed.";
inline constexpr const char* kStatusNotImplemented = "not_implemented";
inline constexpr const char* kScreenRequiredPermission = "platform screen-capture consent";
inline constexpr const char* kInputRequiredPermission = "platform input-access consent";
inline constexpr const char* kKeepAwakeStatus = "available_when_session_starts";
inline constexpr const char* kKeepAwakeRequiredPermission = "user-started bounded control session";
inline constexpr const char* kKeepAwakeDetail =
    "The assertion exists only for the short session and is released on Stop or expiry. It cannot "
    "override lid-close, shutdown, power loss, or administrator policy.";
// Reads as a sentence but is a single identifier, so it has underscores and no final period.
inline constexpr const char* kProjectProcessesStatus = "read_only_inspection_allowlist_with_per_action_confirmation";
inline constexpr const char* kProjectProcessesRequiredPermission =
    "native folder selection plus one-time command approval";
// Names the three permitted programs and what is blocked. The string enforces nothing, so it has
// to change together with the rules it describes.
inline constexpr const char* kProjectProcessesDetail =
    "This release allows only normalized pwd, ls, and rg project-inspection actions. Shells, "
    "interpreters, wrappers, package managers, build tools, version-control commands, project "
    "executables, stdin, and absolute executable paths are blocked. Runtime and output are capped. "
    "This is not an operating-system filesystem sandbox; the native one-use approval is the "
    "security boundary.";
inline constexpr const char* kScreenScopeUnavailable = "unavailable";
// This text and the next differ only in the permission they name, which tells the user which of
// the two requests broke off.
inline constexpr const char* kScreenPermissionJobFailed =
    "The macOS Screen Recording permission request stopped unexpectedly.";
inline constexpr const char* kInputPermissionJobFailed =
    "The macOS Accessibility permission request stopped unexpectedly.";

}  // namespace corvel::control::texts
