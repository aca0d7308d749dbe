#pragma once
// The configured content security policy of the window's pages.

#include <array>
#include <string>
#include <string_view>

namespace corvel {

// The sources at which the shell answers the page's native command calls: its IPC scheme and its
// local IPC origin over plain HTTP and over HTTPS. The WebKitGTK shell answers commands through a
// script-message handler and serves pages from its own asset scheme; these three are the IPC
// sources the policy names for it (change them here if the shell's IPC origins change).
inline constexpr std::array<std::string_view, 3> kIpcSources{"ipc:", "http://ipc.localhost",
                                                            "https://ipc.localhost"};

// The eight directives in order, separated by "; ". `api_origin` is the hosted API's origin
// ("https://api.example"); an empty origin adds nothing to connect-src.
std::string security_policy(std::string_view api_origin);

}  // namespace corvel
