#!/bin/sh
# Runs a program with a home, XDG folders and a session bus of its own, so
# that what it opens goes to the handlers it registers there and nothing of
# the user's is read or changed. Bounded in time.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
export HOME="$tmp/home" QV_TEST_ISOLATED_HOME=1
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$tmp/run"
# The system's MIME database stays readable: content types come from it.
export XDG_DATA_DIRS="$tmp/share:/usr/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME" "$tmp/share"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP
timeout -k 5 120 dbus-run-session -- "$@"
