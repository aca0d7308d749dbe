#!/usr/bin/env bash
# Builds corvel and starts it. Without a display it starts it under Xvfb.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" build runtime
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_TESTS=OFF
cmake --build "$top/build/release" --target corvel
program="$top/build/release/apps/desktop/src/corvel"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  "$top/scripts/install-deps.sh" test >/dev/null
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$program" "$@"
fi
exec "$program" "$@"
