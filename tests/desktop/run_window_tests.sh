#!/bin/sh
# Runs a window test script (window_test.py unless another is named) against
# its test program inside a private X server (Xvfb, a display number of its
# own choosing), a window manager (openbox) and a private session bus.
# Everything started here is ended here by its process id.
#   run_window_tests.sh WINDOW_TEST_APP [TEST_SCRIPT [ARGS...]]
set -eu
app=$1
here=$(cd "$(dirname "$0")" && pwd)
script=${2:-$here/window_test.py}
shift $(( $# > 1 ? 2 : 1 ))
work=$(mktemp -d)
xvfb=""; wm=""
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
}
trap cleanup EXIT INT TERM
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
DISPLAY=":$(cat "$work/display")"
export DISPLAY NO_AT_BRIDGE=1 XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" HOME="$work"
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm=$!
# The window program is built with the address sanitizer: GTK and WebKit
# keep what they allocate until the process ends.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
dbus-run-session -- python3 "$script" "$app" "$work" "$@"
