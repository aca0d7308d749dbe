#!/usr/bin/env bash
# Tries the window on this machine without the hosted service: starts the page tests' stand-in
# service (scripts/try-service.mjs) on 127.0.0.1 and a build of corvel whose API address is that
# service. Any e-mail and password sign in; every message gets a streamed markdown answer.
# Without a display the window runs under Xvfb. Closing the window ends both.
#
# The try-out build lives in build/try (its own API address; build/release and the default
# settings are left as they are) and the window runs with a home folder of its own, so the
# try-out's session never reaches the web storage of an installed corvel.
#
#   CORVEL_TRY_PORT   the service's port (47812)
#   CORVEL_TRY_BUILD  a build folder to use instead of building build/try; its API address must
#                     be http://127.0.0.1:<CORVEL_TRY_PORT>
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
port=${CORVEL_TRY_PORT:-47812}

"$top/scripts/install-deps.sh" build runtime
if ! command -v node >/dev/null || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && ! command -v xvfb-run >/dev/null; }; then
  "$top/scripts/install-deps.sh" test >/dev/null
fi

if [ -n "${CORVEL_TRY_BUILD:-}" ]; then
  build=$CORVEL_TRY_BUILD
else
  build="$top/build/try"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_TESTS=OFF \
    -DCORVEL_API_URL="http://127.0.0.1:$port"
  cmake --build "$build" --target corvel
fi
program="$build/apps/desktop/src/corvel"
api=$(sed -n 's/.*"API_URL" *: *"\([^"]*\)".*/\1/p' "$build/generated/settings.json")
if [ "$api" != "http://127.0.0.1:$port" ]; then
  echo "try.sh: $build talks to '$api', not to the try-out service at http://127.0.0.1:$port" >&2
  exit 1
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/corvel-try.XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The service says "ready" once it listens; the window starts after that.
exec 3< <(exec node "$top/scripts/try-service.mjs" "$port" 2>&1)
service_pid=$!
read -r ready <&3 || true
case "$ready" in
  ready*) echo "try.sh: stand-in service $api; sign in with any e-mail and password" ;;
  *) echo "try.sh: the stand-in service did not start: $ready" >&2; exit 1 ;;
esac
cat <&3 >&2 &

status=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  HOME="$home" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$program" "$@" || status=$?
else
  HOME="$home" "$program" "$@" || status=$?
fi
exit "$status"
