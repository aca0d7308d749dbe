#pragma once
// The embedded web content: the asset table that the build step (corvel-assets) writes from the
// front-end inputs. Library `corvel_assets`; start-up hands the table to the context thread.

#include "shell/context.hpp"

namespace corvel {

// A new table over the constant compressed data (nothing is decompressed or copied).
shell::AssetTable embedded_asset_table();

}  // namespace corvel
