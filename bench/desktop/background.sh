#!/usr/bin/env bash
# Streamed HTTP requests (25 sequential and 8 concurrent 4,000,000-byte
# answers from a local server) beside curl of the same URL, and managed
# process start and stop beside posix_spawn, kill and waitpid in C.
#   bench/desktop/background.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-500}
bash "$root/scripts/setup.sh" bench desktop_background_bench >/dev/null
bench="$root/build/bench/bench/desktop/desktop_background_bench"
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server"; rm -rf "$work"' EXIT
head -c 4000000 /dev/zero | tr '\0' a >"$work/body"
# A backlog for every connection at once: the default of 5 drops the SYNs
# of 8 clients that connect together, which then wait a second to retry.
python3 - "$work" >"$work/server.log" 2>&1 <<'PY' &
import functools, http.server, sys
class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 64
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = Server(("127.0.0.1", 0), handler)
print("serving on port", server.server_address[1], flush=True)
server.serve_forever()
PY
server=$!
for _ in $(seq 100); do grep -q "port" "$work/server.log" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)
url="http://127.0.0.1:$port/body"
"$bench" streams "$url" 25 8
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
start=$(date +%s%N)
for _ in $(seq 25); do curl -s -o /dev/null "$url"; done
echo "curl, 25 sequential: $(ms "$start") ms"
start=$(date +%s%N)
pids=()
for _ in $(seq 8); do curl -s -o /dev/null "$url" & pids+=($!); done
wait "${pids[@]}"
echo "curl, 8 concurrent: $(ms "$start") ms"
mkdir "$work/ws"
"$bench" processes "$work/ws" "$rounds"
cc -O2 -o "$work/plain_spawn_stop" "$root/bench/desktop/plain_spawn_stop.c"
"$work/plain_spawn_stop" "$rounds"
