#!/usr/bin/env bash
# The engine's window (`qv_app run` on a project) against a bare WebKitGTK
# window (bare_window.cpp) on the same page: start-up to the page's load,
# memory of the UI, web and network processes, bridge round trips and 1,000
# small resources, on an optimised build, inside a private X server, window
# manager and session bus of its own. Prints a table of medians and spreads
# with the ratio to the bare window and its target. OTHER_QV_APP, another
# build of the engine (the one before a change), takes its turns beside them.
#   bench/desktop/window.sh [rounds] [OTHER_QV_APP]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${1:-7}
other=${2:+$(realpath "$2")}
bash "$root/scripts/setup.sh" bench qv_app desktop_bare_window >/dev/null
for tool in Xvfb openbox dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "window.sh: $tool is missing (scripts/setup.sh test installs it)" >&2; exit 2; }
done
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
mkdir "$work/runs"
bench=$root/build/bench
# The session bus's own messages go to a log; the benchmark's to standard error.
dbus-run-session -- sh -c 'exec python3 "$@" 2>&3' sh "$here/window_bench.py" "$bench/qv_app" \
  "$bench/bench/desktop/desktop_bare_window" "$here/window_page" "$work/runs" "$rounds" ${other:+"$other"} \
  3>&2 2>"$work/session.log"
