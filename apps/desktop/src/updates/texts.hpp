/*
 * Gives the update commands and their tests one place for the answer sentences, the progress
 * event's name and the log formats, so that a test can compare an answer with the constant itself.
 */
#pragma once
// Every fixed text of the update commands.

#include <string_view>

namespace corvel::updates {

inline constexpr std::string_view kAlreadyInstalling = "Corvel is already installing an update.";
inline constexpr std::string_view kAlreadyChecking = "Corvel is already checking for updates.";
inline constexpr std::string_view kCouldNotCheck = "Corvel could not check for updates right now.";
inline constexpr std::string_view kCheckFirst = "Check for an update before installing it.";
inline constexpr std::string_view kCouldNotDownload = "Corvel could not download or verify the update.";
inline constexpr std::string_view kCouldNotInstall = "Corvel downloaded the update but could not install it.";

inline constexpr std::string_view kProgressEvent = "corvel://update-progress";
inline constexpr std::string_view kDistribution = "Windows";

inline constexpr std::string_view kLogTarget = "corvel_lib::updates";
// The {} takes the reason. updates_test.cpp spells out the finished lines of this and the two
// formats below, so new wording has to change there too.
inline constexpr std::string_view kLogCheckFailed = "signed update check failed: {}";
inline constexpr std::string_view kLogDownloadFailed = "signed update download or verification failed: {}";
inline constexpr std::string_view kLogInstallFailed = "verified update installation failed: {}";

inline constexpr std::size_t kMaxUpdateNotesChars = 4000;

}  // namespace corvel::updates
