#!/bin/sh
# Runs a command beside a Secret Service of its own: a private D-Bus session
# bus with gnome-keyring-daemon holding a throw-away login keyring, unlocked,
# under a temporary home. Bounded in time; nothing outlives the session.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
export QV_TEST_SECRET_SERVICE=1
unset DISPLAY
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
status=0
timeout -k 5 120 dbus-run-session -- sh -c '
  printf test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  "$@"
  status=$?
  exit $status' sh "$@" || status=$?
exit "$status"
