#!/usr/bin/env bash
# The server under a long load: 64 keep-alive clients (h2load: 32 over
# HTTP/2 with 4 streams each, 32 over HTTP/1.1) for 60 seconds on static
# files (one of them missing: a quarter of the answers are 404) and a route
# script, while another client opens
# connections and abandons them half-way. Prints what h2load counted and
# the server's open descriptors and resident size after a warm-up, half-way
# and at the end (the bounded form of this runs in tests/web/load_test.py).
#   bench/web/soak.sh   (BENCH_SECONDS, BENCH_WORKERS change the run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${BENCH_SECONDS:-60}
command -v h2load >/dev/null || { echo "bench/web: needs h2load (apt-get install nghttp2-client)" >&2; exit 2; }
. "$here/lib.sh"

head -c 1000 /dev/urandom >"$work/web/static/small.bin"
head -c 200000 /dev/urandom >"$work/web/static/large.bin"
echo 'print("page " + web.url + " " + web.server.version)' >"$work/web/main.qv"
qv_serve 'net.listen({type: "web", bind: "127.0.0.1:0", sites: [{static: {}}]})'
base="http://127.0.0.1:$qv_port"
urls=("$base/static/small.bin" "$base/static/large.bin" "$base/page" "$base/static/missing")

figures() {
  printf '%-9s descriptors %4d  resident %7d KiB\n' "$1" "$(ls "/proc/$qv_pid/fd" | wc -l)" \
    "$(awk '/^VmRSS:/ {print $2}' "/proc/$qv_pid/status")"
}

h2load -D 5 -c 32 -m 4 -t 2 "${urls[@]}" >/dev/null
h2load -D 5 -c 32 -t 2 --h1 "${urls[@]}" >/dev/null
sleep 1
figures warm-up
python3 - "$qv_port" "$seconds" >"$work/abandoned" <<'PY' &
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
kinds = [preface[:11], b"GET /static/small.bin HTTP/1.1\r\nHo", preface + b"\0\0\0\4\0\0\0\0\0"]
n, errors, end = 0, 0, time.monotonic() + seconds
while time.monotonic() < end:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(kinds[n % 3])
        n += 1
    except OSError:
        errors += 1
    time.sleep(0.002)
print("abandoned %d connections, %d failed to connect" % (n, errors))
PY
pids+=($!)
abandoner=$!
h2load -D "$seconds" -c 32 -m 4 -t 2 "${urls[@]}" >"$work/h2.out" &
h2=$!
h2load -D "$seconds" -c 32 -t 2 --h1 "${urls[@]}" >"$work/h1.out" &
h1=$!
sleep $((seconds / 2))
figures half-way
wait "$h2" "$h1" "$abandoner"
sleep 1
figures end
for f in h2 h1; do
  echo "$f: $(grep -E '^(finished|requests|status codes):' "$work/$f.out" | tr '\n' ' ')"
done
cat "$work/abandoned"
