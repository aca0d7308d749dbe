#pragma once
// The configured content security policy of the window's pages.

#include <array>
#include <string>
#include <string_view>

namespace corvel {

// The sources at which the shell answers the page's native command calls (its IPC scheme and
// local IPC origins), which connect-src must allow. The WebKitGTK shell carries commands over a
// script-message handler, not over a network request, so it has none (platform/shell/README.md);
// a shell that answered over an IPC scheme or a local origin would list them here.
inline constexpr std::array<std::string_view, 0> kIpcSources{};

// The eight directives in order, separated by "; ". `api_origin` is the hosted API's origin
// ("https://api.example"); an empty origin adds nothing to connect-src.
std::string security_policy(std::string_view api_origin);

}  // namespace corvel
