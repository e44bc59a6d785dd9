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
#                         BENCH_SCRIPT_WORKERS, BENCH_CYCLE_REQUESTS, BENCH_PEERS change the run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${BENCH_SECONDS:-30}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
script_workers=${BENCH_SCRIPT_WORKERS:-8}
cycle_requests=${BENCH_CYCLE_REQUESTS:-1000000}
for tool in wrk nginx curl php-fpm8.2; do
  command -v "$tool" >/dev/null || { echo "bench/web: needs wrk, nginx, curl and php8.2-fpm" >&2; exit 2; }
done
# shellcheck source=bench/web/lib.sh
source "$here/lib.sh"

# The QV site: one entry script for both pages.
qv_site "$(cat <<'QV'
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
)"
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

# php-fpm behind nginx.
if [ "$peers" != 0 ]; then
  php_fpm_serve "$script_workers"
  nginx_port=$(free_port)
  nginx_serve "$php_upstream
  server {
    listen 127.0.0.1:$nginx_port;
    $php_location
  }"
fi

echo "wrk: $threads threads, $connections keep-alive connections, ${seconds} s per run;" \
     "$workers network threads and $script_workers script threads each"
table_head page
for page in hello page; do
  qv_url="http://127.0.0.1:$qv_port/$page?name=Ann"
  php_url="http://127.0.0.1:${nginx_port:-}/$page.php?name=Ann"
  a=$(curl -s "$qv_url" | tr -d '\n ')
  if [ "$peers" = 0 ]; then
    [ -n "$a" ] || { echo "bench/web: the $page page is empty" >&2; exit 1; }
  else
    b=$(curl -s "$php_url" | tr -d '\n ')
    [ "$a" = "$b" ] || { echo "bench/web: the two $page pages differ:" >&2; echo "$a" >&2; echo "$b" >&2; exit 1; }
  fi
  read -r qv_rps qv_p99 qv_cpu < <(measure "$qv_url" "$qv_pid")
  php_rps='' php_p99=''
  [ "$peers" = 0 ] || read -r php_rps php_p99 < <(measure "$php_url")
  table_rows "$page" "$qv_rps" "$qv_p99" "$php_rps" "$php_p99" php "$qv_cpu"
done

# Resident size of the QV server while it answers the cycle route, in ten
# runs of wrk of a tenth of the requests' time each at the rate measured
# first (wrk runs for its whole duration even when its threads stop early,
# so the runs are timed and their counts added up).
[ "$cycle_requests" -gt 0 ] || exit 0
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
