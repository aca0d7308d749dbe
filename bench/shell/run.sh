#!/usr/bin/env bash
# Prints, in one run: the cold start of corvel to its page's DOMContentLoaded beside a bare
# WebKitGTK program loading the same page (median of 7 runs each, ratio), and 1000 sequential
# invokes through corvel's bridge beside a bare message handler with reply (µs per call, ratio),
# and the memory of each program with all the processes it started, 5 s after DOMContentLoaded
# (RSS and PSS summed over /proc/PID/smaps_rollup, median of 5 runs each, ratio, and per process),
# and the same start and memory figures with each of the web view's options changed alone; then the
# web process's memory after a long session beside the bare program (memory.mjs; MEMORY_ROUNDS=0
# leaves it out). The machine's load is printed before the figures and after them.
# A benchmark, not a test: it asserts nothing. Runs under Xvfb when there is no display.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/bench"
if [ -z "${DISPLAY:-}" ] && [ -z "${CORVEL_BENCH_INNER:-}" ]; then
  # -noreset: the programs run one after another, and one started while the server resets after
  # the last one left cannot open the display.
  exec env CORVEL_BENCH_INNER=1 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$0" "$@"
fi
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
# The window is named on: the sealcheck benchmark configures the same folder without it. The hosted
# API is the page harness's fake on a loopback port (CORVEL_BENCH_API_PORT) for the memory run.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_GUI=ON -DCORVEL_TESTS=OFF -DCORVEL_TEST_BUILD=ON \
  -DCORVEL_API_URL="http://127.0.0.1:${CORVEL_BENCH_API_PORT:-31812}" >/dev/null
cmake --build "$build" -j4 --target corvel bench_bare_webview corvel_asset_manifest >/dev/null
corvel="$build/apps/desktop/src/corvel"
bare="$build/bench/shell/bench_bare_webview"
# The same files corvel serves, uncompressed (written by the asset build step).
page="$build/assets-manifest/files"

echo "load: $(cat /proc/loadavg)"
now_us() { date +%s%6N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_run() { local t0 t1; t0=$(now_us); "$@" >/dev/null; t1=$(now_us); echo $((t1 - t0)); }

# The web view's options, each changed alone from corvel's defaults (CORVEL_BENCH_WEB_VIEW, read by
# a test build only; names and values as in WebViewTuning of platform/shell/gtk_shell.hpp).
options=(
  "document_viewer_cache=1"
  "page_cache=1"
  "webgl=0,webaudio=0,media=0"
  "memory_limit_mb=150,memory_poll_s=2"
  "acceleration=2"
)
# Every start and memory sample goes round all programs in turn, so that the load of the machine
# falls on all of them alike.
: >"$build/start-corvel.txt"
: >"$build/start-bare.txt"
for n in "${!options[@]}"; do : >"$build/start-option-$n.txt"; done
# A program's web and network processes outlive it by a moment: the next one starts once they are
# gone (or after 5 s), so that no sample shares the machine with the one before it.
settle() {
  local _
  for _ in $(seq 100); do
    pgrep -x WebKitWebProces >/dev/null || pgrep -x WebKitNetworkPr >/dev/null || return 0
    sleep 0.05
  done
}
# One round, the $turn-th: `$run` (time_run or sample_memory) for corvel with the driver $driver,
# the bare program in $mode, and corvel with each option; each one's output goes to
# $build/$kind-<who>.txt. Each round starts one program further on, so that every program comes
# first, and after every other, as often as the others.
round() {
  local run=$1 kind=$2 driver=$3 mode=$4 turn=$5 who n
  local programs=(corvel bare "${!options[@]}")
  for n in "${!programs[@]}"; do
    who=${programs[$(( (n + turn) % ${#programs[@]} ))]}
    settle
    # The variables go with the call, not through env(1): corvel's start counts no exec of its own
    # beside the bare program's.
    case $who in
      corvel) CORVEL_TEST_DRIVER="$driver" "$run" "$corvel" >>"$build/$kind-corvel.txt" ;;
      bare) "$run" "$bare" "$page" "$mode" >>"$build/$kind-bare.txt" ;;
      *) CORVEL_BENCH_WEB_VIEW="${options[$who]}" CORVEL_TEST_DRIVER="$driver" "$run" "$corvel" >>"$build/$kind-option-$who.txt" ;;
    esac
  done
}
for turn in 1 2 3 4 5 6 7; do round time_run start "$top/bench/shell/drivers/dom_ready.js" dom "$turn"; done
corvel_start=$(median <"$build/start-corvel.txt")
bare_start=$(median <"$build/start-bare.txt")
corvel_call=$(env CORVEL_TEST_DRIVER="$top/bench/shell/drivers/invokes.js" "$corvel" | sed -n 's/.*"usPerCall":\([0-9.]*\).*/\1/p')
bare_call=$("$bare" "$page" invokes | sed -n 's/.*"usPerCall":\([0-9.]*\).*/\1/p')

# The program and every process it started (the web view's web and network processes).
tree() { echo "$1"; local child; for child in $(pgrep -P "$1"); do tree "$child"; done; }
# One line per process of the tree: its name, RSS and PSS in kB.
tree_memory() {
  local pid
  for pid in $(tree "$1"); do
    awk -v name="$(cat "/proc/$pid/comm" 2>/dev/null)" '/^Rss:/ {r = $2} /^Pss:/ {p = $2} END {if (r) print name, r, p}' \
      "/proc/$pid/smaps_rollup" 2>/dev/null || true
  done
}
# Starts the command, samples the memory of its tree $wait seconds later, ends it; prints the
# tree's lines and a "total" line.
sample_memory() {
  "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep "$wait"
  tree_memory "$pid" | awk '{print; r += $2; p += $3} END {print "total", r, p}'
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# 5 s after DOMContentLoaded: the start-up median above plus 5 s.
wait=$(awk -v us="$(( corvel_start > bare_start ? corvel_start : bare_start ))" 'BEGIN {printf "%.2f", us / 1e6 + 5}')
: >"$build/memory-corvel.txt"
: >"$build/memory-bare.txt"
for n in "${!options[@]}"; do : >"$build/memory-option-$n.txt"; done
for turn in 1 2 3 4 5; do round sample_memory memory "$top/bench/shell/drivers/stay.js" stay "$turn"; done
# The median of a column (2 RSS, 3 PSS) of the lines whose first field is $name (kB).
memory_median() { awk -v name="$2" -v col="$3" '$1 == name {print $col}' "$1" | median; }
corvel_rss=$(memory_median "$build/memory-corvel.txt" total 2)
corvel_pss=$(memory_median "$build/memory-corvel.txt" total 3)
bare_rss=$(memory_median "$build/memory-bare.txt" total 2)
bare_pss=$(memory_median "$build/memory-bare.txt" total 3)

awk -v cs="$corvel_start" -v bs="$bare_start" -v cc="$corvel_call" -v bc="$bare_call" 'BEGIN {
  printf "cold start to DOMContentLoaded: corvel %.1f ms, bare WebKitGTK %.1f ms, ratio %.2f (target <= 1.00)\n", cs/1000, bs/1000, cs/bs
  printf "1000 sequential invokes: corvel %.1f us/call, bare handler %.1f us/call, ratio %.2f (target <= 1.2)\n", cc, bc, cc/bc
}'
awk -v cr="$corvel_rss" -v cp="$corvel_pss" -v br="$bare_rss" -v bp="$bare_pss" 'BEGIN {
  printf "memory 5 s after DOMContentLoaded, all processes: corvel RSS %.1f MB, PSS %.1f MB; bare WebKitGTK RSS %.1f MB, PSS %.1f MB; ratio RSS %.2f, PSS %.2f (target PSS <= 0.90)\n", cr/1024, cp/1024, br/1024, bp/1024, cr/br, cp/bp
}'
for who in corvel bare; do
  for name in $(awk '$1 != "total" {print $1}' "$build/memory-$who.txt" | sort -u); do
    printf '  %s %s: RSS %s MB, PSS %s MB\n' "$who" "$name" \
      "$(awk -v kb="$(memory_median "$build/memory-$who.txt" "$name" 2)" 'BEGIN {printf "%.1f", kb/1024}')" \
      "$(awk -v kb="$(memory_median "$build/memory-$who.txt" "$name" 3)" 'BEGIN {printf "%.1f", kb/1024}')"
  done
done

# One line a program: start, the PSS of all its processes and of each (the UI process, the web
# process, the network process), each against bare.
bare_ui=$(memory_median "$build/memory-bare.txt" bench_bare_webv 3)
bare_web=$(memory_median "$build/memory-bare.txt" WebKitWebProces 3)
bare_net=$(memory_median "$build/memory-bare.txt" WebKitNetworkPr 3)
row() {  # label, start file, memory file, name of the UI process
  awk -v label="$1" -v s="$(median <"$2")" -v p="$(memory_median "$3" total 3)" \
    -v ui="$(memory_median "$3" "$4" 3)" -v web="$(memory_median "$3" WebKitWebProces 3)" \
    -v net="$(memory_median "$3" WebKitNetworkPr 3)" -v bs="$bare_start" -v bp="$bare_pss" \
    -v bui="$bare_ui" -v bweb="$bare_web" -v bnet="$bare_net" 'BEGIN {
    printf "  %-44s %7.1f ms %5.2f | %6.1f MB %5.2f | %5.1f %+6.1f | %6.1f %+6.1f | %5.1f %+5.1f\n", label, s/1000, s/bs,
      p/1024, p/bp, ui/1024, (ui-bui)/1024, web/1024, (web-bweb)/1024, net/1024, (net-bnet)/1024
  }'
}
echo "web view options, each changed alone from corvel's defaults (start: median of 7, ratio to bare;"
echo "PSS 5 s after DOMContentLoaded: median of 5, ratio to bare; per process: MB and difference to bare):"
printf '  %-44s %10s %5s | %9s %5s | %12s | %13s | %11s\n' "" "start" "ratio" "PSS" "ratio" "UI" "web" "network"
row "bare WebKitGTK" "$build/start-bare.txt" "$build/memory-bare.txt" bench_bare_webv
row "corvel, defaults" "$build/start-corvel.txt" "$build/memory-corvel.txt" corvel
for n in "${!options[@]}"; do
  row "corvel, ${options[$n]}" "$build/start-option-$n.txt" "$build/memory-option-$n.txt" corvel
done
echo "load: $(cat /proc/loadavg)"
if [ "${MEMORY_ROUNDS:-3}" != 0 ]; then node "$top/bench/shell/memory.mjs"; fi
