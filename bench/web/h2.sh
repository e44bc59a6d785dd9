#!/usr/bin/env bash
# HTTP/2: h2load with 64 clients of 10 concurrent streams each, over TLS
# (ALPN "h2") and in clear (prior knowledge): the web server and nginx
# serving the same 1 KiB file, then a "hello" route script beside the same
# page in PHP 8.2 under php-fpm behind nginx. Requests per second and the
# 99th percentile of the request time (from h2load's per-request log). The
# servers get the same number of threads ($BENCH_WORKERS network threads
# and nginx worker processes; $BENCH_SCRIPT_WORKERS script threads and
# php-fpm children); nginx runs without an access log.
#   bench/web/h2.sh    (BENCH_SECONDS, BENCH_CLIENTS, BENCH_STREAMS, BENCH_THREADS, BENCH_WORKERS,
#                       BENCH_SCRIPT_WORKERS change the run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${BENCH_SECONDS:-20}
clients=${BENCH_CLIENTS:-64}
streams=${BENCH_STREAMS:-10}
threads=${BENCH_THREADS:-4}
script_workers=${BENCH_SCRIPT_WORKERS:-8}
for tool in h2load nginx curl openssl php-fpm8.2; do
  command -v "$tool" >/dev/null || { echo "bench/web: needs $tool (apt-get install nghttp2-client nginx curl openssl php8.2-fpm)" >&2; exit 2; }
done
. "$here/lib.sh"

head -c 1024 /dev/urandom >"$work/web/static/1k.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
echo 'print("Hello, world!")' >"$work/web/main.qv"
echo '<?php echo "Hello, world!";' >"$work/php/hello.php"
printf '%s\n' 'net.listen({type: "web", bind: "127.0.0.1:0", sites: [{static: {}}]})' \
  'net.listen({type: "web", bind: "127.0.0.1:0", sites: [{static: {}, ssl: {cert: "cert.pem", key: "key.pem"}}]})' \
  >"$work/serve.qv"
# (All 640 streams may wait for a script thread at once: past the job queue
# they would be answered 500, as php-fpm's socket backlog holds them.)
banners=2 start_qv "$work" QV_WEB_WORKERS="$workers" QV_IO_BLOCKING_WORKERS="$script_workers" \
  QV_IO_BLOCKING_QUEUE=$((clients * streams))
php_fpm_serve "$script_workers"
clear_nginx=$(free_port)
tls_nginx=$(free_port)
nginx_port=$tls_nginx
tls="ssl http2; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem"
nginx_serve "$php_upstream
  server { listen 127.0.0.1:$clear_nginx http2; root $work/web; location /static/ { } $php_location }
  server { listen 127.0.0.1:$tls_nginx $tls; root $work/web; location /static/ { } $php_location }"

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

echo "h2load: $clients clients x $streams streams, $threads threads, ${seconds} s per run;" \
     "$workers network threads and $script_workers script threads each"
# One row group per case: its name, the paths on QV and on the peer, the
# size of the answer, and the peer's name.
for row in "static /static/1k.bin /static/1k.bin 1024 nginx" "script /hello /hello.php 13 php"; do
  read -r what qv_path peer_path size peer <<<"$row"
  echo
  table_head "$what"
  for proto in clear tls; do
    if [ "$proto" = clear ]; then
      qv_url="http://127.0.0.1:${qv_ports[0]}$qv_path"; peer_url="http://127.0.0.1:$clear_nginx$peer_path"
    else
      qv_url="https://127.0.0.1:${qv_ports[1]}$qv_path"; peer_url="https://127.0.0.1:$tls_nginx$peer_path"
    fi
    for url in "$qv_url" "$peer_url"; do
      got=$(curl -sk --http2-prior-knowledge -o /dev/null -w '%{http_code} %{size_download} %{http_version}' "$url")
      [ "$got" = "200 $size 2" ] || { echo "bench/web: $url answered $got" >&2; exit 1; }
    done
    read -r qv_rps qv_p99 < <(measure "$qv_url")
    read -r peer_rps peer_p99 < <(measure "$peer_url")
    table_rows "$proto" "$qv_rps" "$qv_p99" "$peer_rps" "$peer_p99" "$peer"
  done
done
