#!/usr/bin/env bash
# HTTP/2: h2load with 64 clients of 10 concurrent streams each against the
# web server and nginx serving the same 1 KiB file, over TLS (ALPN "h2") and
# in clear (prior knowledge): requests per second and the 99th percentile of
# the request time (from h2load's per-request log). Both servers get the
# same number of threads; nginx runs without an access log.
#   bench/web/h2.sh    (BENCH_SECONDS, BENCH_CLIENTS, BENCH_STREAMS, BENCH_THREADS, BENCH_WORKERS change the run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${BENCH_SECONDS:-20}
clients=${BENCH_CLIENTS:-64}
streams=${BENCH_STREAMS:-10}
threads=${BENCH_THREADS:-4}
for tool in h2load nginx curl openssl; do
  command -v "$tool" >/dev/null || { echo "bench/web: needs $tool (apt-get install nghttp2-client nginx curl openssl)" >&2; exit 2; }
done
. "$here/lib.sh"

head -c 1024 /dev/urandom >"$work/web/static/1k.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
qv_serve 'net.listen({type: "web", bind: "127.0.0.1:0", sites: [{static: {}}]})
net.listen({type: "web", bind: "127.0.0.1:0", sites: [{static: {}, ssl: {cert: "cert.pem", key: "key.pem"}}]})' 2
clear_nginx=$(free_port)
tls_nginx=$(free_port)
nginx_port=$tls_nginx
nginx_serve "server { listen 127.0.0.1:$clear_nginx http2; root $work/web; }
  server { listen 127.0.0.1:$tls_nginx ssl http2; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem; root $work/web; }"

# "requests/s p99" of one h2load run (p99 in milliseconds).
measure() {
  local out
  h2load -D 3 -c "$clients" -m "$streams" -t "$threads" "$1" >/dev/null  # warm-up
  out=$(h2load -D "$seconds" -c "$clients" -m "$streams" -t "$threads" --log-file="$work/log" "$1")
  grep -q "status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx" <<<"$out" || { echo "bench/web: $1 answered errors:" >&2; echo "$out" >&2; exit 1; }
  local rps p99
  rps=$(sed -n 's/^finished in .*s, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  p99=$(cut -f3 "$work/log" | sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }')
  echo "$rps $p99"
}

echo "h2load: $clients clients x $streams streams, $threads threads, ${seconds} s per run; $workers server threads each"
table_head proto
for proto in clear tls; do
  if [ "$proto" = clear ]; then
    qv_url="http://127.0.0.1:${qv_ports[0]}/static/1k.bin"; ng_url="http://127.0.0.1:$clear_nginx/static/1k.bin"
  else
    qv_url="https://127.0.0.1:${qv_ports[1]}/static/1k.bin"; ng_url="https://127.0.0.1:$tls_nginx/static/1k.bin"
  fi
  for url in "$qv_url" "$ng_url"; do
    got=$(curl -sk --http2-prior-knowledge -o /dev/null -w '%{http_code} %{size_download} %{http_version}' "$url")
    [ "$got" = "200 1024 2" ] || { echo "bench/web: $url answered $got" >&2; exit 1; }
  done
  read -r qv_rps qv_p99 < <(measure "$qv_url")
  read -r ng_rps ng_p99 < <(measure "$ng_url")
  table_rows "$proto" "$qv_rps" "$qv_p99" "$ng_rps" "$ng_p99"
done
