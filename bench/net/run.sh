#!/usr/bin/env bash
# The TCP echo server in QV beside the same server in Node 20 (`net`) and in
# Python 3 (`asyncio`), driven by one load client (load_client.cpp): 64
# connections each sending 1 KiB messages and waiting for their echo
# (messages per second, round-trip percentiles), then short connections
# (connect, one byte there and back, close: connections per second). Best of
# `runs` (default 3) per server.
#   bench/net/run.sh [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${1:-3}
connections=${BENCH_CONNECTIONS:-64}
messages=${BENCH_MESSAGES:-2000}
bytes=${BENCH_BYTES:-1024}
[ -x "$root/build/release/qv" ] || bash "$root/scripts/setup.sh" release qv >/dev/null
work=$(mktemp -d /tmp/qv-net-bench-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
g++ -O2 -std=c++20 -pthread -o "$work/load_client" "$here/load_client.cpp"

# Starts a server, reads the port it prints, runs the load, stops it.
measure() {
  local name=$1; shift
  "$@" >"$work/port" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  local port
  port=$(head -1 "$work/port")
  local best_echo="" best_connect=""
  for _ in $(seq "$runs"); do
    best_echo+=$("$work/load_client" echo "$port" "$connections" "$messages" "$bytes")$'\n'
    best_connect+=$("$work/load_client" connect "$port" "$connections" 100)$'\n'
  done
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  server_pid=
  printf '%-8s %s | %s\n' "$name" "$(sort -rn <<<"$best_echo" | head -1)" "$(sort -rn <<<"$best_connect" | head -1)"
}

echo "$connections connections x $messages messages of $bytes bytes; best of $runs"
measure qv "$root/build/release/qv" "$here/echo_server.qv"
measure node node "$here/echo_server.js"
measure python python3 "$here/echo_server.py"
