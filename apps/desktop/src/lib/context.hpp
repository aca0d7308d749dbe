#pragma once
// The application context and the embedded assets it owns.

#include "shell/context.hpp"

namespace corvel {

// The constant asset table of the embedded web content (emitted at build time).
shell::AssetTable embedded_asset_table();

// Builds the whole context from constants and takes ownership of the table. Called once, on the
// context-building thread.
shell::AppContext build_app_context(shell::AssetTable assets);

}  // namespace corvel
