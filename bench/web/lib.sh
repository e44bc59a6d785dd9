# What the web benchmarks share (sourced): a work folder removed at exit, a
# QV server and nginx started on ports the system chooses, and free ports.
#   qv_serve <script text> [banners] starts `qv serve.qv` in $work and waits for its start lines
#                                    (default 1); sets qv_pid, qv_ports (one per line) and qv_port (the first)
#   nginx_serve <server blocks>      starts nginx with those server blocks; nginx_port must be set
#   free_port                        prints a port nothing listens on
#   table_head <case>                the head of a results table
#   table_rows <case> <qv req/s> <qv p99> <nginx req/s> <nginx p99>   qv's, nginx's and their ratio
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
qv=${QV:-$root/build/release/qv}
workers=${BENCH_WORKERS:-4}
[ -x "$qv" ] || bash "$root/scripts/setup.sh" release qv >/dev/null
work=$(mktemp -d /tmp/qv-web-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/web/static" "$work/nginx"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

qv_serve() {
  local banners=${2:-1}
  printf '%s\n' "$1" >"$work/serve.qv"
  (cd "$work" && QV_WEB_WORKERS=$workers exec "$qv" serve.qv >"$work/qv.out" 2>&1) &
  pids+=($!)
  qv_pid=$!
  for _ in $(seq 100); do
    started=$(grep -sc "^Web service:" "$work/qv.out" || true)
    [ "${started:-0}" -ge "$banners" ] && break
    sleep 0.05
  done
  mapfile -t qv_ports < <(sed -n 's/^Web service: https*:\/\/.*:\([0-9]*\)$/\1/p' "$work/qv.out")
  [ "${#qv_ports[@]}" -ge "$banners" ] || { echo "bench/web: the QV server did not start" >&2; cat "$work/qv.out" >&2; exit 1; }
  qv_port=${qv_ports[0]}
}

nginx_serve() {
  cat >"$work/nginx/nginx.conf" <<NGINX
daemon off; worker_processes $workers; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  types { application/octet-stream bin; text/plain txt; }
  $1
}
NGINX
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  pids+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break; sleep 0.05; done
}

table_head() {
  printf '| %-6s | %-6s | %12s | %9s |\n' "$1" server "requests/s" "p99 (ms)"
  printf '|--------|--------|--------------|-----------|\n'
}

table_rows() {
  printf '| %-6s | %-6s | %12s | %9s |\n' "$1" qv "$2" "$3" "$1" nginx "$4" "$5"
  awk -v a="$2" -v b="$4" -v c="$3" -v d="$5" -v f="$1" \
    'BEGIN { printf "| %-6s | ratio  | %11.2fx | %8.2fx |\n", f, a / b, c / d }'
}
