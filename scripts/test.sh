#!/usr/bin/env bash
# Installs what is missing, runs the layout, lint and type checks (scripts/lint.sh, stage "lint"),
# builds everything and runs every test:
#   1. the native tests (GUI tests under Xvfb) in a normal build,
#   2. the non-GUI native tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the concurrency tests under ThreadSanitizer,
#   4. the libFuzzer targets as a bounded corpus replay (clang),
#   5. the page tests in Chromium (node's test runner + Playwright).
# Set CORVEL_TEST_STAGES to a subset ("lint native asan tsan fuzz web") to run only those.
# With CORVEL_TEST_DROP_BUILDS=1 (CI's fresh clones) the sanitizer and fuzz builds are removed once
# their stage has passed, so the run never holds more than two build trees on disk.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
stages=${CORVEL_TEST_STAGES:-lint native asan tsan fuzz web}
jobs=$(nproc)
# Each step's time since the one before, printed before the last line of the run. A run that
# stops early prints the steps so far too, the one that failed last, and keeps its exit status.
times=()
clock=0
step=""  # the step running now
begin() { step=$1; }
lap() { times+=("$(printf '%-14s %3dm%02ds' "$step" $(((SECONDS - clock) / 60)) $(((SECONDS - clock) % 60)))"); clock=$SECONDS; }
print_times() {
  echo "time per step:"
  printf '  %s\n' "${times[@]}"
  printf '  %-14s %3dm%02ds\n' "whole run" $((SECONDS / 60)) $((SECONDS % 60))
}
stopped() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    lap
    times[-1]+="  (failed)"
    print_times
    echo "stopped: $step failed (exit status $status)"
  fi
}
trap stopped EXIT

SECONDS=0
begin "installation"
"$top/scripts/install-deps.sh"
lap

export GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1
ctest_args=(--output-on-failure --timeout 600 -j "$jobs")

has() { [[ " $stages " == *" $1 "* ]]; }
# dropped <dir>: a stage's build tree, removed after its stage where CORVEL_TEST_DROP_BUILDS=1.
dropped() { if [ "${CORVEL_TEST_DROP_BUILDS:-0}" = 1 ]; then rm -rf "$1"; fi; }

# A whole run writes about 5 GiB (four build trees, the page tests' browser profiles); a full disk
# fails it late and far from its cause, so say it at the start.
free_kib=$(df -Pk "$top" | awk 'NR == 2 { print $4 }')
if [ "${free_kib:-0}" -lt $((6 * 1024 * 1024)) ]; then
  echo "warning: $((free_kib / 1024)) MiB free on the disk of $top; a whole run needs about 5 GiB" >&2
fi

# The builds go through ccache where it is installed: a machine that ran the suite before compiles
# only what changed since, whichever clone it builds. Paths are taken relative to the clone and
# its folder is left out of the hash, so that another clone's objects serve; the precompiled
# header's defines and time macros do not change an object here.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

# configure <dir> <target> <cmake options...>: configures and builds <target> (all: everything).
configure() {
  cmake -S "$top" -B "$1" -G Ninja "${launcher[@]}" "${@:3}" >/dev/null
  cmake --build "$1" -j "$jobs" --target "$2"
}

if has lint; then
  begin "lint"
  "$top/scripts/lint.sh"
fi
if has native; then
  # The test build talks to the page tests' fake hosted API on a loopback port (tests/web/test/window.test.mjs),
  # one below the kernel's range of ephemeral ports (32768-60999 by default), so that no outgoing
  # connection of the machine can hold it while a test listens on it.
  # It builds everything (all): the page tests' real windows use its corvel and corvel-assets.
  begin "native build"
  configure "$top/build/test" all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_TEST_BUILD=ON -DCORVEL_API_URL=http://127.0.0.1:31811
  lap
  begin "native test"
  # -noreset: the server would reset whenever its last client left, and a test's window that
  # opens during a reset cannot open the display.
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" ctest --test-dir "$top/build/test" "${ctest_args[@]}" -LE fuzz
  lap
fi
if has asan; then
  # The sanitizer and fuzz builds hold only the programs their stage runs (corvel_check).
  begin "asan build"
  configure "$top/build/asan" corvel_check -DCMAKE_BUILD_TYPE=Debug -DCORVEL_GUI=OFF -DCORVEL_SANITIZE=ON \
    -DCORVEL_TEST_SKIP_LABELS=gui
  lap
  begin "asan test"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$top/build/asan" "${ctest_args[@]}" -LE 'gui|fuzz'
  lap
  dropped "$top/build/asan"
fi
if has tsan; then
  begin "tsan build"
  configure "$top/build/tsan" corvel_check -DCMAKE_BUILD_TYPE=Debug -DCORVEL_GUI=OFF -DCORVEL_TSAN=ON \
    -DCORVEL_TEST_LABELS=concurrency
  lap
  begin "tsan test"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$top/build/tsan" "${ctest_args[@]}" -L concurrency
  lap
  dropped "$top/build/tsan"
fi
if has fuzz; then
  begin "fuzz build"
  configure "$top/build/fuzz" corvel_check -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_GUI=OFF -DCORVEL_TESTS=OFF \
    -DCORVEL_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  lap
  begin "fuzz test"
  ctest --test-dir "$top/build/fuzz" "${ctest_args[@]}" -L fuzz
  lap
  dropped "$top/build/fuzz"
fi
if has web && [ -f "$top/tests/web/package.json" ]; then
  begin "web test"
  (cd "$top/tests/web" && node --test --test-concurrency=2 test/*.test.mjs)
  lap
fi
print_times
echo "all tests passed"
