#!/usr/bin/env bash
# Pages made by scripts, QV's route scripts beside PHP 8.2 under php-fpm
# behind nginx: a "hello" page and a page that reads a query value and
# renders a template (a `# TPL` file; the same page in PHP), measured by
# wrk with 64 keep-alive connections for 30 seconds each: requests per
# second and the 99th percentile latency. Both get the same threads: the QV
# server $BENCH_WORKERS network threads and $BENCH_SCRIPT_WORKERS script
# threads, nginx as many worker processes and php-fpm as many children
# (static, with OPcache). Then, with the cycle collector built in, the
# server's resident size over a million requests of a route that makes a
# reference cycle (about BENCH_CYCLE_REQUESTS).
#   bench/web/pages.sh   (BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_THREADS, BENCH_WORKERS,
#                         BENCH_SCRIPT_WORKERS, BENCH_CYCLE_REQUESTS change the run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=bench/web/lib.sh
source "$here/lib.sh"
seconds=${BENCH_SECONDS:-30}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
workers=${BENCH_WORKERS:-4}
script_workers=${BENCH_SCRIPT_WORKERS:-8}
cycle_requests=${BENCH_CYCLE_REQUESTS:-1000000}
qv=${QV:-$root/build/release/qv}
php_fpm=$(command -v php-fpm8.2 || true)
for tool in wrk nginx curl "$php_fpm"; do
  command -v "$tool" >/dev/null || { echo "bench/web: needs wrk, nginx, curl and php8.2-fpm" >&2; exit 2; }
done
[ -x "$qv" ] || bash "$root/scripts/setup.sh" release qv >/dev/null
work=$(mktemp -d /tmp/qv-web-pages-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The QV site: one entry script for both pages.
mkdir -p "$work/qv/web" "$work/php" "$work/nginx"
cat >"$work/qv/serve.qv" <<'QV'
net.listen({type: "web", bind: "127.0.0.1:0", sites: [{}]})
QV
cat >"$work/qv/web/main.qv" <<'QV'
if web.url == "hello" {
  print("Hello, world!")
} elseif web.url == "cycle" {
  let a = [1, 2, 3]
  a.push(a)
  print("cycle")
} else {
  name = html(web.get.name ?? "world").escape()
  include "page.tpl"
}
QV
cat >"$work/qv/web/page.tpl" <<'QV'
# TPL
<!DOCTYPE html>
<html><head><title>Hello</title></head>
<body><h1>Hello, ${name}!</h1>
<ul>${
for i in [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] {
  print("<li>Item " + i + " for " + name + "</li>")
}
}$</ul>
</body></html>
QV
cat >"$work/php/hello.php" <<'PHP'
<?php echo "Hello, world!";
PHP
cat >"$work/php/page.php" <<'PHP'
<?php $name = htmlspecialchars($_GET["name"] ?? "world", ENT_QUOTES); ?>
<!DOCTYPE html>
<html><head><title>Hello</title></head>
<body><h1>Hello, <?= $name ?>!</h1>
<ul><?php foreach ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10] as $i) { echo "<li>Item " . $i . " for " . $name . "</li>"; } ?></ul>
</body></html>
PHP

start_qv "$work/qv" QV_WEB_WORKERS="$workers" QV_IO_BLOCKING_WORKERS="$script_workers"
qv_port=$started_port

# php-fpm with a static pool on a Unix socket, behind nginx.
cat >"$work/php/fpm.conf" <<FPM
[global]
pid = $work/php/fpm.pid
error_log = $work/php/fpm.log
daemonize = no
[www]
listen = $work/php/fpm.sock
listen.mode = 0666
pm = static
pm.max_children = $script_workers
pm.max_requests = 0
php_admin_value[opcache.enable] = 1
php_admin_value[opcache.validate_timestamps] = 0
FPM
"$php_fpm" -R -n -y "$work/php/fpm.conf" -d zend_extension=opcache.so >"$work/php/fpm.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/php/fpm.sock" ] && break; sleep 0.05; done
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<NGINX
daemon off; worker_processes $workers; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off; keepalive_requests 1000000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  upstream php { server unix:$work/php/fpm.sock; keepalive 16; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $work/php\$fastcgi_script_name;
      fastcgi_keep_conn on;
      fastcgi_pass php;
    }
  }
}
NGINX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
wait_port "$nginx_port"

echo "wrk: $threads threads, $connections keep-alive connections, ${seconds} s per run;" \
     "$workers network threads and $script_workers script threads each"
printf '| %-6s | %-6s | %12s | %9s |\n' page server "requests/s" "p99 (ms)"
printf '|--------|--------|--------------|-----------|\n'
for page in hello page; do
  qv_url="http://127.0.0.1:$qv_port/$page?name=Ann"
  php_url="http://127.0.0.1:$nginx_port/$page.php?name=Ann"
  a=$(curl -s "$qv_url" | tr -d '\n ')
  b=$(curl -s "$php_url" | tr -d '\n ')
  [ "$a" = "$b" ] || { echo "bench/web: the two $page pages differ:" >&2; echo "$a" >&2; echo "$b" >&2; exit 1; }
  read -r qv_rps qv_p99 < <(measure "$qv_url")
  read -r php_rps php_p99 < <(measure "$php_url")
  printf '| %-6s | %-6s | %12s | %9s |\n' "$page" qv "$qv_rps" "$qv_p99" "$page" php "$php_rps" "$php_p99"
  awk -v a="$qv_rps" -v b="$php_rps" -v c="$qv_p99" -v d="$php_p99" -v f="$page" \
    'BEGIN { printf "| %-6s | ratio  | %11.2fx | %8.2fx |\n", f, a / b, c / d }'
done

# Resident size of the QV server while it answers the cycle route, in ten
# runs of wrk of a tenth of the requests' time each at the rate measured
# first (wrk runs for its whole duration even when its threads stop early,
# so the runs are timed and their counts added up).
[ "$cycle_requests" -gt 0 ] || exit 0
qv_pid=${pids[0]}
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$qv_pid/status"; }
served() { awk '/ requests in / {print $1}'; }
cycle_url="http://127.0.0.1:$qv_port/cycle"
first=$(wrk -t"$threads" -c"$connections" -d2s "$cycle_url" | served)
[ "${first:-0}" -ge 2 ] || { echo "bench/web: the cycle route answered nothing" >&2; exit 1; }
step_seconds=$(( (cycle_requests / 10 + first / 2 - 1) / (first / 2) ))
[ "$step_seconds" -ge 1 ] || step_seconds=1
echo
echo "resident size of the QV server over about $cycle_requests requests of a route that makes a reference cycle:"
printf '| %9s | %10s |\n' requests "RSS (KiB)"
printf '|-----------|------------|\n'
total=$first
printf '| %9s | %10s |\n' "$total" "$(rss)"
for _ in $(seq 1 10); do
  total=$((total + $(wrk -t"$threads" -c"$connections" -d"${step_seconds}s" "$cycle_url" | served)))
  printf '| %9s | %10s |\n' "$total" "$(rss)"
done
