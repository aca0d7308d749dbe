/*
 * Holds the sentences as compile-time views over string literals, which live as long as the
 * program, so copying a view is cheap and needs no owner. Code that returns one as an error makes
 * a std::string from it, as `run_terminal` and the visual worker do. Texts with "{}" are
 * templates, and the values filled in must match the markers in number and order. Limits quoted in
 * a sentence are plain words, so they have to be edited together with the checks they describe.
 */
#pragma once
// Every fixed text of approved actions (inspections and visual requests): refusals, dialog
// titles and dialog lines. A port to another platform swaps them here.

#include <array>
#include <cstdint>
#include <string_view>

#include "control/rules/texts.hpp"

namespace corvel::control::action_texts {

// The boundary shown with every prepared inspection.
inline constexpr std::string_view kInspectionBoundary =
    "bounded read-only inspection allowlist plus one-time native approval; not an "
    "operating-system filesystem sandbox";

// Argument bounds.
inline constexpr std::string_view kArgumentCount = "A command must contain between 1 and 32 arguments.";
// Names three conditions at once, so the text alone does not tell which of them an argument broke.
inline constexpr std::string_view kArgumentText =
    "Command arguments must be non-empty, bounded text without control characters.";
inline constexpr std::string_view kCommandTooLarge = "The approved command is too large.";

// Working folder.
inline constexpr std::string_view kWorkingDirectoryOutside = "Working directory must stay inside the selected project.";
inline constexpr std::string_view kFolderMissing = "The requested project folder does not exist.";
// Speaks of the path after links are followed: a link inside the project can still point to a
// folder outside it.
inline constexpr std::string_view kResolvesOutside = "Working directory resolves outside the selected project.";
// A path can exist and still be a regular file, so this case is kept apart from `kFolderMissing`.
inline constexpr std::string_view kNotAFolder = "The requested working directory is not a folder.";

// Program and its argument language.
inline constexpr std::string_view kExecutablePath = "Executable paths and project executables are not allowed.";
// Adjacent literals are joined with nothing between them, so each piece but the last ends with its
// own space.
inline constexpr std::string_view kNotInAllowlist =
    "That program is not in Corvel's read-only project-inspection allowlist. Shells, interpreters, "
    "wrappers, package managers, build tools, version-control commands, and project executables "
    "are blocked in this release.";
inline constexpr std::string_view kPwdArguments = "The approved pwd inspection does not accept arguments.";
// With path operands refused, another folder is selected through the working directory of the
// request, not through an ls argument.
inline constexpr std::string_view kLsFlags =
    "The ls inspection accepts only display flags; it always lists the approved working folder.";
// The marker takes the option's name: "-x" would give "The -x inspection option requires one
// bounded value."
inline constexpr std::string_view kRgValueMissing = "The {} inspection option requires one bounded value.";
inline constexpr std::string_view kRgValueInvalid = "The {} inspection value is invalid.";
inline constexpr std::string_view kRgLimitInvalid = "The {} inspection limit is invalid.";
inline constexpr std::string_view kRgConflictingModes = "The rg inspection has conflicting modes.";
inline constexpr std::string_view kRgOption = "That rg option is not in Corvel's read-only inspection allowlist.";
// The pattern demanded by `kRgPattern` is not a path operand, so the two sentences do not
// contradict each other.
inline constexpr std::string_view kRgOperand =
    "The rg inspection always searches only the approved working folder; path operands are not accepted.";
inline constexpr std::string_view kRgPattern = "The rg inspection needs a search pattern.";
inline constexpr std::string_view kAbsolutePathArgument =
    "Absolute path arguments are not allowed; use a path inside the selected project.";
// Covers relative paths that climb out, where `kAbsolutePathArgument` covers those starting at the
// root. From the project folder, "src/../../other" enters src, goes up twice and ends beside the
// project.
inline constexpr std::string_view kParentPathArgument = "Path arguments cannot leave the selected project with '..'.";
inline constexpr std::string_view kTimeoutRange = "Command timeouts must be between 100 and 30000 milliseconds.";

// Preparation under the manager's lock.
inline constexpr std::string_view kSessionEndedWhilePrepared =
    "The desktop-control session ended while the command was prepared.";
// Quotes no number, so the limit can change without touching this text.
inline constexpr std::string_view kTooManyPending = "Too many commands are waiting for approval.";

// Approval and claim, shared by both kinds.
inline constexpr std::string_view kSessionNotActive = "The desktop-control session is no longer active.";
// A session can still be present when its lease time has passed; this tells that case apart from
// having no active session.
inline constexpr std::string_view kSessionExpired = "The desktop-control session has expired.";
// Does not say which kind is running, so it fits whether an inspection or a visual action is in
// progress.
inline constexpr std::string_view kAnotherActionRunning = "Another approved desktop action is already running.";

// The paired sentences of one kind of action: "command" for inspections, "desktop action" for
// visual actions.
struct ActionKindTexts {
  // Both tables below fill these fields by position. A new or moved field needs the same change in
  // each table: swapped sentences still compile, since the fields share one type, and a missing
  // last one silently becomes an empty view.
  std::string_view not_available;
  std::string_view expired;
  std::string_view dialog_title;
  std::string_view dialog_failed;
  std::string_view not_approved;
  std::string_view approve_first;
  // One sentence serves a wrong token and an expired one, so the caller is not told which it was.
  std::string_view invalid_token;
  // For a job that ended without giving any result, as opposed to one that returned a refusal of
  // its own.
  std::string_view worker_stopped;
};

inline constexpr ActionKindTexts kCommandTexts{
    "That command approval is no longer available.",
    "That command approval has expired.",
    "Allow this command once?",
    "Corvel could not open the command approval dialog.",
    "The command was not approved.",
    "Approve this exact command before running it.",
    "That one-time command approval is invalid or expired.",
    "The approved command worker stopped unexpectedly.",
};

// Sentence for sentence the same as `kCommandTexts` apart from the noun, so a change of wording in
// one table usually belongs in the other.
inline constexpr ActionKindTexts kDesktopActionTexts{
    "That desktop-action approval is no longer available.",
    "That desktop-action approval has expired.",
    "Allow this desktop action once?",
    "Corvel could not open the desktop-action approval dialog.",
    "The desktop action was not approved.",
    "Approve this exact desktop action before running it.",
    "That one-time desktop-action approval is invalid or expired.",
    "The approved desktop-action worker stopped unexpectedly.",
};

// The inspection approval dialog.
inline constexpr std::string_view kTerminalDialogIntro = "Corvel will run this exact read-only inspection one time.";
// The trailing space separates the label from the path put right after it.
// `kTerminalDialogCommand` has none because the command starts on a new line.
inline constexpr std::string_view kTerminalDialogProject = "Project: ";
inline constexpr std::string_view kTerminalDialogFolder = "Folder: ";
inline constexpr std::string_view kTerminalDialogCommand = "Command:";
inline constexpr std::string_view kTerminalDialogBoundary =
    "Shells, interpreters, wrappers, build scripts, package managers, project executables, and "
    "interactive input are blocked. Runtime and captured output are limited. This is not an "
    "operating-system filesystem sandbox.";

// The inspection runner.
inline constexpr std::string_view kProjectUnavailable = "The selected project is no longer available.";
// Time passes between approval and start, so what was approved may no longer match what is on
// disk.
inline constexpr std::string_view kProjectChanged = "The selected project changed after approval.";
inline constexpr std::string_view kWorkingDirectoryUnavailable =
    "The approved working directory is no longer available.";
// No full stop follows the marker, so the inserted reason ends the sentence.
inline constexpr std::string_view kCouldNotStart = "Could not start the approved command: {}";
inline constexpr std::string_view kSessionEndedBeforeStart =
    "The desktop-control session ended before the command started.";
inline constexpr std::string_view kCouldNotMonitor = "Could not monitor the approved command: {}";

// Visual requests.
inline constexpr std::string_view kVisualOnlyOnMac =
    "Visual desktop control is currently implemented only in Corvel for macOS.";
// The one refusal of this platform's visual adapter, shared with the permissions report.
inline constexpr std::string_view kVisualAdapterUnavailable = texts::kVisualAdapterUnavailable;
inline constexpr std::string_view kCaptureWidth = "Screenshot width must be between 160 and 1440 pixels.";
// The upper bound is lower than that for width: 1200 by 1200 fits the width sentence but breaks
// this one.
inline constexpr std::string_view kCaptureHeight = "Screenshot height must be between 160 and 1000 pixels.";
// "Finite" rules out NaN and the infinities, which a floating-point value can hold.
inline constexpr std::string_view kMouseX = "Mouse x must be a finite desktop coordinate.";
inline constexpr std::string_view kMouseY = "Mouse y must be a finite desktop coordinate.";
inline constexpr std::string_view kClickCount = "A mouse action may use one click or a double-click.";
inline constexpr std::string_view kScrollDeltas = "Scroll deltas must be non-zero and no larger than 2000.";
// The two limits are separate. 512 ASCII characters take 512 bytes in UTF-8 and fit, while 512
// characters of three bytes each take 1536 and do not.
inline constexpr std::string_view kTypedText =
    "Typed text must be 1\u2013512 visible characters and at most 1024 bytes. Use a named key action "
    "for Return, Tab, or Escape.";
inline constexpr std::string_view kKeyNotBounded = "That key is not in Corvel's bounded key list.";
inline constexpr std::string_view kTooManyModifiers = "A key action has too many modifiers.";
inline constexpr std::string_view kRepeatedModifier = "A key action cannot repeat modifiers.";

// The visual worker.
inline constexpr std::string_view kStoppedBeforeAction = "Desktop control was stopped before the action ran.";
inline constexpr std::string_view kStoppedDuringAction = "Desktop control was stopped while the action ran.";
inline constexpr std::string_view kLeaseExpiredDuringAction = "The desktop-control lease expired while the action ran.";

// The visual approval dialog.
inline constexpr std::string_view kVisualDialogIntro = "Corvel may perform this exact desktop action one time.";
inline constexpr std::string_view kVisualDialogOutro = "The approval expires shortly and cannot be reused.";
// The summary of each visual action between them; "{}" marks where a value goes, in order.
inline constexpr std::string_view kCaptureSummary =
    "Capture the visible main display once, resized within {} \u00D7 {} pixels. The image is capped at {} MiB.";
inline constexpr std::string_view kMoveSummary = "Move the pointer once to ({}, {}).";
inline constexpr std::string_view kClickSummary = "{}-click once at ({}, {}) using 1 click.";
// Has four markers where `kClickSummary` has three, because the singular text spells out its
// count. The click count must be passed only with this one.
inline constexpr std::string_view kClicksSummary = "{}-click once at ({}, {}) using {} clicks.";
inline constexpr std::string_view kScrollSummary = "Scroll once by horizontal {} and vertical {} lines.";
inline constexpr std::string_view kTypeSummary = "Type this exact text once:\n\n\u201C{}\u201D";
inline constexpr std::string_view kKeySummary = "Press this exact key once: {}";
// The modifiers of a key action as the summary names them, in the order of `KeyModifier`.
inline constexpr std::array<std::string_view, 4> kModifierNames{"Command", "Control", "Option", "Shift"};
// The spaces belong to the separator: joining the first and last names gives "Command + Shift".
inline constexpr std::string_view kModifierJoin = " + ";

}  // namespace corvel::control::action_texts
