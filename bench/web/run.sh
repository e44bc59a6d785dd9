#!/usr/bin/env bash
# The web server's static files beside nginx serving the same folder: wrk
# with 64 keep-alive connections for 30 seconds per file (1 KiB and 1 MiB),
# requests per second and the 99th percentile latency. Both servers get the
# same number of threads (nginx worker processes), and nginx answers with
# sendfile, without an access log and without a limit on requests per
# connection.
#   bench/web/run.sh            (BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_THREADS, BENCH_WORKERS change the run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=bench/web/lib.sh
source "$here/lib.sh"
seconds=${BENCH_SECONDS:-30}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
workers=${BENCH_WORKERS:-4}
qv=${QV:-$root/build/release/qv}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench/web: needs $tool (apt-get install wrk nginx curl)" >&2; exit 2; }
done
[ -x "$qv" ] || bash "$root/scripts/setup.sh" release qv >/dev/null
work=$(mktemp -d /tmp/qv-web-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/web/static" "$work/nginx"
head -c 1024 /dev/urandom >"$work/web/static/1k.bin"
head -c 1048576 /dev/urandom >"$work/web/static/1m.bin"

# The QV server, on a port the system chooses (its banner tells which).
cat >"$work/serve.qv" <<'QV'
net.listen({type: "web", bind: "127.0.0.1:0", sites: [{static: {}}]})
QV
start_qv "$work" QV_WEB_WORKERS="$workers"
qv_port=$started_port

nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<NGINX
daemon off; worker_processes $workers; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:$nginx_port; root $work/web; }
}
NGINX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
wait_port "$nginx_port"

echo "wrk: $threads threads, $connections keep-alive connections, ${seconds} s per run; $workers server threads each"
printf '| %-6s | %-6s | %12s | %9s |\n' file server "requests/s" "p99 (ms)"
printf '|--------|--------|--------------|-----------|\n'
for file in 1k.bin 1m.bin; do
  for url in "http://127.0.0.1:$qv_port/static/$file" "http://127.0.0.1:$nginx_port/static/$file"; do
    size=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$url")
    [ "$size" = "200 $(stat -c %s "$work/web/static/$file")" ] || { echo "bench/web: $url answered $size" >&2; exit 1; }
  done
  read -r qv_rps qv_p99 < <(measure "http://127.0.0.1:$qv_port/static/$file")
  read -r ng_rps ng_p99 < <(measure "http://127.0.0.1:$nginx_port/static/$file")
  printf '| %-6s | %-6s | %12s | %9s |\n' "$file" qv "$qv_rps" "$qv_p99" "$file" nginx "$ng_rps" "$ng_p99"
  awk -v a="$qv_rps" -v b="$ng_rps" -v c="$qv_p99" -v d="$ng_p99" -v f="$file" \
    'BEGIN { printf "| %-6s | ratio  | %11.2fx | %8.2fx |\n", f, a / b, c / d }'
done
