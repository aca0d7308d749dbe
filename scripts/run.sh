#!/usr/bin/env bash
# Builds corvel and starts it. Without a display it runs on Xvfb (scripts/window.sh), says so and
# saves a screenshot of the window.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" build runtime
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_TESTS=OFF "${launcher[@]}"
cmake --build "$top/build/release" --target corvel
exec "$top/scripts/window.sh" "$top/build/release/window.png" "$top/build/release/apps/desktop/src/corvel" "$@"
