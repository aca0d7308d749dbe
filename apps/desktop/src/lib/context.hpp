#pragma once
// The compiled-in application context: who the program is, its one window, its security policy,
// the allow-list of the shell's built-in commands, the updater settings, the window icon and the
// embedded assets. Built once at start-up on the context-building thread.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/context.hpp"

namespace corvel {

// The embedded web content: a new table over the constant compressed data that the asset build
// step (corvel-assets) writes at build time (library `corvel_assets`). Nothing is decompressed or
// copied.
shell::AssetTable embedded_asset_table();

// Assembles the context from constants and takes ownership of `assets`. It cannot fail on the
// constant data; only a version text that is not a semantic version would make it throw, which
// context_builder_thread reports as a failed build.
shell::AppContext build_app_context(shell::AssetTable assets);

// The body of the context-building thread: build_app_context with the table that start-up gave
// it. The error (nothing escapes as an exception) describes an abnormal end of the build.
tl::expected<shell::AppContext, std::string> context_builder_thread(shell::AssetTable assets);

// The default window icon: 32 x 32 RGBA (4096 bytes, rows from the top), a white square with
// rounded corners holding a dark speech-balloon outline with the letter mark.
std::vector<std::uint8_t> draw_window_icon();

}  // namespace corvel
