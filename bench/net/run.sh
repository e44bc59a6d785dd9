#!/usr/bin/env bash
# The echo servers in QV beside the same servers in Node 20 and in Python 3
# (`asyncio`), driven by one load client (load_client.cpp). Best of `runs`
# (default 3) per server.
#   TCP (`net`): 64 connections each sending 1 KiB messages and waiting for
#   their echo (messages per second, round-trip percentiles), then short
#   connections (connect, one byte there and back, close: connections per
#   second).
#   WebSocket (Node: the `ws` package, installed with npm into a temporary
#   folder; skipped when the registry cannot be reached): 64 connections
#   each sending 1 KiB binary messages and waiting for their echo; QV also
#   with QV_IO_WORKERS=4.
#   UDP (Node: `dgram`): 64 clients each sending 1 KiB datagrams and
#   waiting for their echo; datagrams whose echo does not come within a
#   second count as lost.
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

# Starts a server, reads the port it prints, runs each load given (a
# load_client mode and its arguments after the port, separated by commas),
# stops the server and prints the best result of each load.
measure() {
  local name=$1 loads=$2; shift 2
  "$@" >"$work/port" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  local port line=""
  port=$(head -1 "$work/port")
  IFS=, read -ra each <<<"$loads"
  for load in "${each[@]}"; do
    read -ra words <<<"$load"
    local results=""
    for _ in $(seq "$runs"); do
      results+=$("$work/load_client" "${words[0]}" "$port" "${words[@]:1}")$'\n'
    done
    line+="${line:+ | }$(sort -rn <<<"$results" | head -1)"
  done
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  server_pid=
  printf '%-8s %s\n' "$name" "$line"
}

qv="$root/build/release/qv"
echo "TCP: $connections connections x $messages messages of $bytes bytes; best of $runs"
tcp="echo $connections $messages $bytes,connect $connections 100"
measure qv "$tcp" "$qv" "$here/echo_server.qv"
measure node "$tcp" node "$here/echo_server.js"
measure python "$tcp" python3 "$here/echo_server.py"

echo "WebSocket: $connections connections x $messages messages of $bytes bytes; best of $runs"
ws="ws-echo $connections $messages $bytes"
measure qv "$ws" "$qv" "$here/ws_echo_server.qv"
# The same with fewer I/O workers than processors, which hand work to each other less.
measure qv-io4 "$ws" env QV_IO_WORKERS=4 "$qv" "$here/ws_echo_server.qv"
if npm install --prefix "$work/node" --no-audit --no-fund --silent ws >/dev/null 2>&1; then
  measure node "$ws" env NODE_PATH="$work/node/node_modules" node "$here/ws_echo_server.js"
else
  echo "node     skipped: npm could not install the ws package"
fi

echo "UDP: $connections clients x $messages datagrams of $bytes bytes; best of $runs"
udp="udp-echo $connections $messages $bytes"
measure qv "$udp" "$qv" "$here/udp_echo_server.qv"
measure node "$udp" node "$here/udp_echo_server.js"
measure python "$udp" python3 "$here/udp_echo_server.py"
