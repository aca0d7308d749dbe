#!/usr/bin/env bash
# Runs a windowed program for scripts/run.sh and scripts/try.sh:
#
#   scripts/window.sh <screenshot.png> <program> [arguments...]
#
# With a display (DISPLAY or WAYLAND_DISPLAY) the program simply runs there. Without one it runs
# on a virtual display (Xvfb), where nobody can see it: the script says so, and a few seconds
# after the program's window has opened it saves a picture of that window to <screenshot.png>
# and names it (on standard error, like its other notes: standard output stays the program's).
# Ends with the program's exit status.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The picture is taken at least `settle_seconds` after the window is mapped, once the window shows
# more than one colour (a window that has not drawn its page yet is blank; on a busy machine it
# can stay so for many seconds, waited for up to `draw_limit` seconds) and two pictures a second
# apart are the same (the page has finished drawing: the loading view's mark keeps moving), and
# at most `settle_limit` pictures later.
settle_seconds=3
draw_limit=90
settle_limit=15
# The longest one call of an X tool may take (seconds).
x_call_limit=20

if [ "${1:-}" = "--on-virtual-display" ]; then
  # Inside xvfb-run: DISPLAY names the virtual display.
  shift
  shot=$1 program=$2
  shift 2
  "$program" "$@" &
  pid=$!
  window=
  while kill -0 "$pid" 2>/dev/null; do
    window=$(timeout "$x_call_limit" xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1) || true
    [ -n "$window" ] && break
    sleep 0.1
  done
  if [ -n "$window" ]; then
    sleep "$settle_seconds"
    frames=$(mktemp -d "${TMPDIR:-/tmp}/corvel-window.XXXXXX")
    # snap <file>: a picture of the window, while the program runs.
    # import waits without end when the window goes away while it reads it (the program ended).
    snap() { kill -0 "$pid" 2>/dev/null && timeout "$x_call_limit" import -window "$window" "$1" 2>/dev/null; }
    for ((n = 0; n < draw_limit; n++)); do
      snap "$frames/drawn.ppm" || break
      [ "$(identify -format %k "$frames/drawn.ppm" 2>/dev/null || echo 0)" -gt 1 ] && break
      sleep 1
    done
    picture=
    for ((n = 0; n < settle_limit; n++)); do
      snap "$frames/$n.ppm" || break
      if [ -n "$picture" ] && cmp -s "$frames/$n.ppm" "$picture"; then break; fi
      picture="$frames/$n.ppm"
      sleep 1
    done
    if [ -n "$picture" ] && mkdir -p "$(dirname "$shot")" && convert "$picture" "$shot" 2>/dev/null; then
      echo "$(basename "$program"): screenshot of the window: $shot" >&2
    else
      echo "$(basename "$program"): the window closed before its screenshot was taken" >&2
    fi
    rm -rf "$frames"
  fi
  status=0
  wait "$pid" || status=$?
  exit "$status"
fi

shot=$1
shift
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$@"
fi
"$here/install-deps.sh" virtual-display >/dev/null
echo "no display: the window runs on a virtual display and cannot be seen; set DISPLAY to see it" >&2
# -noreset: the window search below may be the display's only client for a moment, and a server
# that resets when it leaves would refuse the window that connects meanwhile.
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$0" --on-virtual-display "$shot" "$@"
