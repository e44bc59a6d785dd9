#!/usr/bin/env bash
# Times the MySQL programs in QV (the optimised build) and in Python 3 with
# MySQLdb against one throw-away MariaDB server, best of `runs` each.
#   bench/mysql/run.sh [runs]   (default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${1:-3}
bash "$root/scripts/setup.sh" bench >/dev/null
bash "$root/scripts/setup.sh" release qv >/dev/null
qv="$root/build/release/qv"

state=$(mktemp -d)
trap '"$root/tests/mysql/server.sh" stop "$state"; rm -rf "$state"' EXIT
"$root/tests/mysql/server.sh" start "$state"
set -a
. "$state/env"
set +a
export QV_BENCH_DSN=$QV_TEST_MYSQL_DSN
sql() { mariadb --no-defaults -uroot -S "$state/server.sock" qvtest -e "$1" </dev/null; }
sql "CREATE TABLE bench_items (id INT PRIMARY KEY, name VARCHAR(40));
     CREATE TABLE bench_log (id INT AUTO_INCREMENT PRIMARY KEY, n INT, name VARCHAR(40));"
sql "INSERT INTO bench_items SELECT seq, CONCAT('item ', seq) FROM seq_1_to_1000"

# The QV programs read the DSN from a constant put in front of them.
work=$(mktemp -d)
for p in selects inserts batch; do
  { printf 'BENCH_DSN = "%s"\n' "$QV_BENCH_DSN"; cat "$here/$p.qv"; } >"$work/$p.qv"
done

best() {
  local best_t=""
  for _ in $(seq "$runs"); do
    sql "TRUNCATE bench_log"
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null || { echo failed; return; }
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
  done
  printf "%.3f" "$best_t"
}

printf "%-8s %9s %9s %7s\n" program qv python qv/py
for p in selects inserts batch; do
  q=$(best "$qv" "$work/$p.qv")
  y=$(cd "$here" && best /usr/bin/python3 "$p.py")
  printf "%-8s %9s %9s %7.2f\n" "$p" "$q" "$y" "$(echo "$q / $y" | bc -l)"
done
rm -rf "$work"
