# What the web benchmarks share (sourced): a work folder removed at exit, a
# QV server, nginx and php-fpm started on ports or sockets the system
# chooses, wrk runs and the results table.
#   start_qv <folder> [VAR=value...] starts `qv serve.qv` in the folder and waits for $banners (default 1)
#                                    start lines; sets qv_pid, qv_ports (one per line) and qv_port (the first)
#   qv_serve <script text> [banners] the same for a script written to $work/serve.qv, with $workers threads
#   qv_site <entry script text>      writes a server of one site in $work/qv: serve.qv and web/main.qv
#   nginx_serve <http block text>    starts nginx with that text in its http block; nginx_port must be set
#   php_fpm_serve <children>         starts php-fpm 8.2 (static pool, OPcache) for the scripts in $work/php,
#                                    on the socket $work/php/fpm.sock; then $php_upstream and $php_location
#                                    are what nginx's http and server blocks take to pass requests to it
#   measure <url> [pid]              "requests/s p99" of one wrk run of $threads threads and $connections
#                                    keep-alive connections for $seconds (p99 in ms); error answers stop it.
#                                    With the server's pid, a third figure: the server's processor time
#                                    (user and system) per request in microseconds, which a loaded machine
#                                    moves much less than the request rate
#   free_port, wait_port <port>      a port nothing listens on; waits up to 5 s for a listener
#   table_head <case>, table_rows <case> <qv req/s> <qv p99> <peer req/s> <peer p99> [peer name]
#                                    [qv cpu us/req] (an empty peer figure prints QV's row alone)
# BENCH_PEERS=0 measures QV alone: comparing two builds of QV needs no peer,
# and leaves the time for more runs.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
qv=${QV:-$root/build/release/qv}
workers=${BENCH_WORKERS:-4}
peers=${BENCH_PEERS:-1}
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
mkdir -p "$work/web/static" "$work/nginx" "$work/php"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

start_qv() {
  local dir=$1 want=${banners:-1} started
  shift
  (cd "$dir" && exec env "$@" "$qv" serve.qv >"$dir/qv.out" 2>&1) &
  pids+=($!)
  qv_pid=$!
  for _ in $(seq 100); do
    started=$(grep -sc "^Web service:" "$dir/qv.out" || true)
    [ "${started:-0}" -ge "$want" ] && break
    sleep 0.05
  done
  mapfile -t qv_ports < <(sed -n 's/^Web service: https*:\/\/.*:\([0-9]*\)$/\1/p' "$dir/qv.out")
  [ "${#qv_ports[@]}" -ge "$want" ] || { echo "bench/web: the QV server did not start" >&2; cat "$dir/qv.out" >&2; exit 1; }
  qv_port=${qv_ports[0]}
}

qv_serve() {
  printf '%s\n' "$1" >"$work/serve.qv"
  banners=${2:-1} start_qv "$work" QV_WEB_WORKERS="$workers"
}

qv_site() {
  mkdir -p "$work/qv/web"
  printf '%s\n' 'net.listen({type: "web", bind: "127.0.0.1:0", sites: [{}]})' >"$work/qv/serve.qv"
  printf '%s\n' "$1" >"$work/qv/web/main.qv"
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
  wait_port "$nginx_port"
}

php_fpm_serve() {
  local php_fpm
  php_fpm=$(command -v php-fpm8.2) || { echo "bench/web: needs php8.2-fpm" >&2; exit 2; }
  cat >"$work/php/fpm.conf" <<FPM
[global]
pid = $work/php/fpm.pid
error_log = $work/php/fpm.log
daemonize = no
[www]
listen = $work/php/fpm.sock
listen.mode = 0666
pm = static
pm.max_children = $1
pm.max_requests = 0
php_admin_value[opcache.enable] = 1
php_admin_value[opcache.validate_timestamps] = 0
FPM
  "$php_fpm" -R -n -y "$work/php/fpm.conf" -d zend_extension=opcache.so >"$work/php/fpm.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$work/php/fpm.sock" ] && break; sleep 0.05; done
  # nginx keeps no more FastCGI connections open than php-fpm has children
  # (a connection beyond them waits for a child and stalls its requests).
  php_upstream="upstream php { server unix:$work/php/fpm.sock; keepalive $(( $1 / workers > 0 ? $1 / workers : 1 )); }"
}
php_location="location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $work/php\$fastcgi_script_name;
      fastcgi_keep_conn on;
      fastcgi_pass php;
    }"

# The processor time a process has had so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

measure() {
  local out rps p99 before after cpu=""
  [ -z "${2:-}" ] || before=$(cpu_ticks "$2")
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1")
  if [ -n "${2:-}" ]; then
    after=$(cpu_ticks "$2")
    cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" '/ requests in / {printf "%.1f", t * 1e6 / hz / $1}' <<<"$out")
  fi
  if grep -q "Non-2xx" <<<"$out"; then echo "bench/web: $1 answered errors:" >&2; echo "$out" >&2; exit 1; fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}' <<<"$out")
  echo "$rps $p99 $cpu"
}

table_head() {
  printf '| %-6s | %-6s | %12s | %9s | %11s |\n' "$1" server "requests/s" "p99 (ms)" "cpu us/req"
  printf '|--------|--------|--------------|-----------|-------------|\n'
}

table_rows() {
  local peer=${6:-nginx} cpu=${7:-}
  printf '| %-6s | %-6s | %12s | %9s | %11s |\n' "$1" qv "$2" "$3" "${cpu:--}"
  [ -n "$4" ] || return 0
  printf '| %-6s | %-6s | %12s | %9s | %11s |\n' "$1" "$peer" "$4" "$5" -
  awk -v a="$2" -v b="$4" -v c="$3" -v d="$5" -v f="$1" \
    'BEGIN { printf "| %-6s | ratio  | %11.2fx | %8.2fx | %11s |\n", f, a / b, c / d, "-" }'
}
