#!/usr/bin/env bash
# Tries the window on this machine without the hosted service: starts the page tests' stand-in
# service (scripts/try-service.mjs) on 127.0.0.1 and a build of corvel whose API address is that
# service. Any e-mail and password sign in; every message gets a streamed markdown answer; a
# Google or Apple sign-in is approved from this terminal. Without a display the window runs on
# Xvfb (scripts/window.sh) and a screenshot of it is saved. Closing the window ends both.
#
# Outside links (the browser sign-in's approval page, the pass's checkout, links in answers) open
# in the system's https handler. On a machine without one the window would refuse them ("Corvel
# could not open that link."), so there the try-out names a handler of its own, which prints each
# link in this terminal: a browser sign-in then waits for Enter as it does with a browser.
#
# The try-out build lives in build/try (its own API address, and a Google client id so that the
# Google button starts the browser sign-in as the Apple one does; build/release and the default
# settings are left as they are) and is built again only when a source changed since its last
# build. The window runs with a home folder of its own, so the try-out's session never reaches
# the web storage of an installed corvel.
#
#   CORVEL_TRY_PORT   the service's port (47812)
#   CORVEL_TRY_BUILD  a build folder to use instead of building build/try; its API address must
#                     be http://127.0.0.1:<CORVEL_TRY_PORT>
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
port=${CORVEL_TRY_PORT:-47812}

"$top/scripts/install-deps.sh" build runtime
command -v node >/dev/null || "$top/scripts/install-deps.sh" test >/dev/null

# Whether anything the program is built from changed since the build that left `stamp` (which
# holds the configuration it was built with).
sources_changed() {
  local stamp=$1 configuration=$2
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$configuration" ] || return 0
  [ -n "$(find "$top/CMakeLists.txt" "$top/cmake" "$top/apps" "$top/platform" "$top/site" -newer "$stamp" -print -quit)" ]
}

if [ -n "${CORVEL_TRY_BUILD:-}" ]; then
  build=$CORVEL_TRY_BUILD
else
  build="$top/build/try"
  stamp="$build/.try-built"
  google=corvel-try-out
  configuration="api http://127.0.0.1:$port google $google"
  if sources_changed "$stamp" "$configuration" || [ ! -x "$build/apps/desktop/src/corvel" ]; then
    launcher=()
    if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
    # Written before the build starts: a source saved while it runs counts as a change next time.
    mkdir -p "$build"
    echo "$configuration" >"$stamp.next"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_TESTS=OFF \
      -DCORVEL_API_URL="http://127.0.0.1:$port" -DCORVEL_GOOGLE_CLIENT_ID="$google" "${launcher[@]}"
    cmake --build "$build" --target corvel
    mv "$stamp.next" "$stamp"
  fi
fi
program="$build/apps/desktop/src/corvel"
api=$(sed -n 's/.*"API_URL" *: *"\([^"]*\)".*/\1/p' "$build/generated/settings.json")
if [ "$api" != "http://127.0.0.1:$port" ]; then
  echo "try.sh: $build talks to '$api', not to the try-out service at http://127.0.0.1:$port" >&2
  exit 1
fi

# The program holding a listening TCP port, as "name (pid N)", when the system tells.
port_holder() {
  ss -Hltnp "sport = :$1" 2>/dev/null | sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\),.*/\1 (pid \2)/p' | head -n 1
}

home=$(mktemp -d "${TMPDIR:-/tmp}/corvel-try.XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Whether an installed application takes https links (GIO finds the default handler among them).
has_link_handler() {
  local dirs dir
  IFS=: read -ra dirs <<<"${XDG_DATA_HOME:+$XDG_DATA_HOME:}${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  for dir in "${dirs[@]}"; do
    if grep -qs 'x-scheme-handler/https' "$dir"/applications/*.desktop; then return 0; fi
  done
  return 1
}
if ! has_link_handler; then
  mkdir -p "$home/.local/share/applications" "$home/.config"
  printf '#!/bin/sh\necho "try.sh: no browser here; the window opens: $1" >&2\n' >"$home/links.sh"
  chmod +x "$home/links.sh"
  types="x-scheme-handler/https x-scheme-handler/http x-scheme-handler/mailto"
  printf '[Desktop Entry]\nType=Application\nName=Try-out links\nExec=%s %%u\nMimeType=%s;\n' "$home/links.sh" "${types// /;}" \
    >"$home/.local/share/applications/corvel-try-links.desktop"
  { echo "[Default Applications]"; for type in $types; do echo "$type=corvel-try-links.desktop"; done; } >"$home/.config/mimeapps.list"
  echo "try.sh: no browser on this machine: the links the window opens are printed here"
fi

# The service says "ready" once it listens; the window starts after that. It reads this
# terminal: Enter approves a waiting Google or Apple sign-in.
exec 3< <(exec node "$top/scripts/try-service.mjs" "$port" 2>&1)
service_pid=$!
read -r ready <&3 || true
case "$ready" in
  ready*) echo "try.sh: stand-in service $api; sign in with any e-mail and password" ;;
  in-use*)
    holder=$(port_holder "$port")
    echo "try.sh: the stand-in service cannot listen on port $port: it is held by ${holder:-another process}; end that or set CORVEL_TRY_PORT to a free port" >&2
    exit 1 ;;
  *) echo "try.sh: the stand-in service did not start: $ready" >&2; exit 1 ;;
esac
cat <&3 >&2 &

status=0
HOME="$home" "$top/scripts/window.sh" "$build/try-window.png" "$program" "$@" || status=$?
exit "$status"
