#!/usr/bin/env bash
# A quick route beside a slow one, with the server's default threads: wrk
# keeps 32 connections on a route that sleeps 200 ms while another wrk
# measures a route that only prints, on $BENCH_CONNECTIONS connections:
# requests per second and the 99th percentile latency of each, and of the
# quick route alone before.
#   bench/web/slow.sh   (BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_THREADS change the run; QV the binary)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${BENCH_SECONDS:-20}
connections=${BENCH_CONNECTIONS:-4}
threads=${BENCH_THREADS:-2}
slow_connections=32
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "bench/web: needs $tool (apt-get install wrk curl)" >&2; exit 2; }
done
# shellcheck source=bench/web/lib.sh
source "$here/lib.sh"

qv_site 'if web.url == "slow" {
  sleep(200)
  print("slow")
} else {
  print("quick")
}'
start_qv "$work/qv"
base="http://127.0.0.1:$qv_port"
[ "$(curl -s "$base/quick")" = quick ] || { echo "bench/web: the quick route did not answer" >&2; exit 1; }

# "requests/s p99" of a wrk output.
figures() {
  awk '/^Requests\/sec:/ {rps = $2}
       $1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)}
                    else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; p99 = v}
       END {print rps, p99}'
}

echo "wrk: the quick route on $connections connections for ${seconds} s, beside $slow_connections on the slow one;" \
     "the server's default threads"
printf '| %-22s | %12s | %9s |\n' route "requests/s" "p99 (ms)"
printf '|------------------------|--------------|-----------|\n'
read -r rps p99 < <(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$base/quick" | figures)
printf '| %-22s | %12s | %9s |\n' "quick, alone" "$rps" "$p99"

wrk -t"$threads" -c"$slow_connections" -d"$((seconds + 3))s" --latency "$base/slow" >"$work/slow.out" &
pids+=($!)
slow_pid=$!
sleep 2  # the slow connections all waiting or sleeping
read -r rps p99 < <(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$base/quick" | figures)
wait "$slow_pid"
printf '| %-22s | %12s | %9s |\n' "quick, beside slow" "$rps" "$p99"
read -r rps p99 < <(figures <"$work/slow.out")
printf '| %-22s | %12s | %9s |\n' "slow (sleep 200 ms)" "$rps" "$p99"
