#!/usr/bin/env bash
# Installs what is missing, runs the layout, lint and type checks (scripts/lint.sh, stage "lint"),
# builds everything and runs every test:
#   1. the native tests (GUI tests under Xvfb) in a normal build,
#   2. the non-GUI native tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the concurrency tests under ThreadSanitizer,
#   4. the libFuzzer targets as a bounded corpus replay (clang),
#   5. the page tests in Chromium (node's test runner + Playwright).
# Set CORVEL_TEST_STAGES to a subset ("lint native asan tsan fuzz web") to run only those.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
stages=${CORVEL_TEST_STAGES:-lint native asan tsan fuzz web}
jobs=$(nproc)
"$top/scripts/install-deps.sh"

export GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1
ctest_args=(--output-on-failure --timeout 600 -j "$jobs")

has() { [[ " $stages " == *" $1 "* ]]; }
configure() { cmake -S "$top" -B "$1" -G Ninja "${@:2}" >/dev/null; cmake --build "$1" -j "$jobs"; }

if has lint; then
  "$top/scripts/lint.sh"
fi
if has native; then
  # The test build talks to the page tests' fake hosted API on a loopback port (tests/web/test/window.test.mjs).
  configure "$top/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_TEST_BUILD=ON -DCORVEL_API_URL=http://127.0.0.1:47811
  # -noreset: the server would reset whenever its last client left, and a test's window that
  # opens during a reset cannot open the display.
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" ctest --test-dir "$top/build/test" "${ctest_args[@]}" -LE fuzz
fi
if has asan; then
  configure "$top/build/asan" -DCMAKE_BUILD_TYPE=Debug -DCORVEL_GUI=OFF -DCORVEL_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$top/build/asan" "${ctest_args[@]}" -LE 'gui|fuzz'
fi
if has tsan; then
  configure "$top/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DCORVEL_GUI=OFF -DCORVEL_TSAN=ON
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$top/build/tsan" "${ctest_args[@]}" -L concurrency
fi
if has fuzz; then
  configure "$top/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_GUI=OFF -DCORVEL_TESTS=OFF \
    -DCORVEL_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  ctest --test-dir "$top/build/fuzz" "${ctest_args[@]}" -L fuzz
fi
if has web && [ -f "$top/tests/web/package.json" ]; then
  (cd "$top/tests/web" && node --test --test-concurrency=2 test/*.test.mjs)
fi
echo "all tests passed"
