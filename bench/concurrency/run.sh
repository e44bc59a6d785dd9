#!/usr/bin/env bash
# Times 100000 tiny background tasks in QV (the optimised build) against
# Python 3's ThreadPoolExecutor, and reports the lateness of 1000 timers.
#   bench/concurrency/run.sh [runs]   (best of `runs`, default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${1:-3}
bash "$root/scripts/setup.sh" release qv >/dev/null
bash "$root/scripts/setup.sh" bench bench_timers >/dev/null

best() {
  local best_t=""
  for _ in $(seq "$runs"); do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
  done
  printf "%.3f" "$best_t"
}

want=$(python3 "$here/tasks.py")
got=$("$root/build/release/qv" "$here/tasks.qv")
[ "$got" = "$want" ] || { echo "outputs differ: qv $got, python $want" >&2; exit 1; }
q=$(best "$root/build/release/qv" "$here/tasks.qv")
p=$(best python3 "$here/tasks.py")
printf "100000 tasks: qv %s s, python %s s, qv/py %.2f\n" "$q" "$p" "$(echo "$q / $p" | bc -l)"
"$root/build/bench/bench/bench_timers"
