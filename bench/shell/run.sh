#!/usr/bin/env bash
# Prints, in one run: the cold start of corvel to its page's DOMContentLoaded beside a bare
# WebKitGTK program loading the same page (median of 7 runs each, ratio), and 1000 sequential
# invokes through corvel's bridge beside a bare message handler with reply (µs per call, ratio).
# A benchmark, not a test: it asserts nothing. Runs under Xvfb when there is no display.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/bench"
if [ -z "${DISPLAY:-}" ] && [ -z "${CORVEL_BENCH_INNER:-}" ]; then
  exec env CORVEL_BENCH_INNER=1 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_TESTS=OFF -DCORVEL_TEST_BUILD=ON >/dev/null
cmake --build "$build" -j4 --target corvel bench_bare_webview corvel_asset_manifest >/dev/null
corvel="$build/apps/desktop/src/corvel"
bare="$build/bench/shell/bench_bare_webview"
# The same files corvel serves, uncompressed (written by the asset build step).
page="$build/assets-manifest/files"

now_us() { date +%s%6N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_run() { local t0 t1; t0=$(now_us); "$@" >/dev/null; t1=$(now_us); echo $((t1 - t0)); }

corvel_start=$(for _ in 1 2 3 4 5 6 7; do
  time_run env CORVEL_TEST_DRIVER="$top/bench/shell/drivers/dom_ready.js" "$corvel"; done | median)
bare_start=$(for _ in 1 2 3 4 5 6 7; do time_run "$bare" "$page" dom; done | median)
corvel_call=$(env CORVEL_TEST_DRIVER="$top/bench/shell/drivers/invokes.js" "$corvel" | sed -n 's/.*"usPerCall":\([0-9.]*\).*/\1/p')
bare_call=$("$bare" "$page" invokes | sed -n 's/.*"usPerCall":\([0-9.]*\).*/\1/p')

awk -v cs="$corvel_start" -v bs="$bare_start" -v cc="$corvel_call" -v bc="$bare_call" 'BEGIN {
  printf "cold start to DOMContentLoaded: corvel %.1f ms, bare WebKitGTK %.1f ms, ratio %.2f (target <= 1.10)\n", cs/1000, bs/1000, cs/bs
  printf "1000 sequential invokes: corvel %.1f us/call, bare handler %.1f us/call, ratio %.2f (target <= 1.2)\n", cc, bc, cc/bc
}'
