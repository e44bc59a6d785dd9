#!/usr/bin/env bash
# The web server's static files beside nginx serving the same folder: wrk
# with 64 keep-alive connections for 30 seconds per file (1 KiB and 1 MiB),
# requests per second and the 99th percentile latency. Both servers get the
# same number of threads (nginx worker processes), and nginx answers with
# sendfile, without an access log and without a limit on requests per
# connection.
#   bench/web/run.sh            (BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_THREADS, BENCH_WORKERS,
#                                BENCH_PEERS change the run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${BENCH_SECONDS:-30}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench/web: needs $tool (apt-get install wrk nginx curl)" >&2; exit 2; }
done
. "$here/lib.sh"

head -c 1024 /dev/urandom >"$work/web/static/1k.bin"
head -c 1048576 /dev/urandom >"$work/web/static/1m.bin"
qv_serve 'net.listen({type: "web", bind: "127.0.0.1:0", sites: [{static: {}}]})'
if [ "$peers" != 0 ]; then
  nginx_port=$(free_port)
  nginx_serve "server { listen 127.0.0.1:$nginx_port; root $work/web; }"
fi

echo "wrk: $threads threads, $connections keep-alive connections, ${seconds} s per run; $workers server threads each"
table_head file
for file in 1k.bin 1m.bin; do
  urls=("http://127.0.0.1:$qv_port/static/$file")
  [ "$peers" = 0 ] || urls+=("http://127.0.0.1:$nginx_port/static/$file")
  for url in "${urls[@]}"; do
    size=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$url")
    [ "$size" = "200 $(stat -c %s "$work/web/static/$file")" ] || { echo "bench/web: $url answered $size" >&2; exit 1; }
  done
  read -r qv_rps qv_p99 qv_cpu < <(measure "http://127.0.0.1:$qv_port/static/$file" "$qv_pid")
  ng_rps='' ng_p99=''
  [ "$peers" = 0 ] || read -r ng_rps ng_p99 < <(measure "http://127.0.0.1:$nginx_port/static/$file")
  table_rows "$file" "$qv_rps" "$qv_p99" "$ng_rps" "$ng_p99" nginx "$qv_cpu"
done
