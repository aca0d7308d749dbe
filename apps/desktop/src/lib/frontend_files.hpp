#pragma once
// The twelve build inputs of the embedded web content: the front-end file list of the
// configuration (paths relative to the desktop program's folder, in the configuration's order),
// and the keys in the order in which the asset table stores them. A key is "/" and the input's
// file name.

#include <array>
#include <string_view>

namespace corvel {

inline constexpr std::array<std::string_view, 12> kFrontendFiles{
    "../../site/app.html",
    "../../site/app.js",
    "../../site/app.css",
    "../../site/app-studio.css",
    "../../site/style.css",
    "ui/config.js",
    "ui/desktop-support.html",
    "ui/desktop-support.js",
    "../../site/mark.png",
    "../../site/favicon.png",
    "../../site/apple-touch-icon.png",
    "../../site/icons.svg",
};

inline constexpr std::array<std::string_view, 12> kAssetKeysInTableOrder{
    "/style.css",          "/apple-touch-icon.png",
    "/mark.png",           "/config.js",
    "/icons.svg",          "/desktop-support.html",
    "/favicon.png",        "/app.js",
    "/desktop-support.js", "/app.css",
    "/app-studio.css",     "/app.html",
};

// The public configuration script is written from this template by the build settings.
inline constexpr std::string_view kConfigTemplate = "ui/config.template.js";

// The asset key of a front-end input: "/" and its file name.
constexpr std::string_view file_name_of(std::string_view input) {
  const auto slash = input.rfind('/');
  return slash == std::string_view::npos ? input : input.substr(slash + 1);
}

}  // namespace corvel
