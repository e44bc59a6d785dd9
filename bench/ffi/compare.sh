#!/usr/bin/env bash
# Times one million native calls of a two-argument integer function from a
# QV script (declared and inferred signatures) and from Python 3's ctypes.
#   bench/ffi/compare.sh [runs]   (best of `runs`, default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${1:-3}

bash "$root/scripts/setup.sh" release qv >/dev/null
qv="$root/build/release/qv"
lib_dir=$(mktemp -d)
trap 'rm -rf "$lib_dir"' EXIT
g++ -O2 -shared -fPIC -o "$lib_dir/libqv_bench_add.so" "$here/bench_add.cpp"
export LD_LIBRARY_PATH="$lib_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" QV_BENCH_LIB_DIR="$lib_dir"

# Best wall time of `runs` runs, in seconds.
best() {
  local best_t=""
  for _ in $(seq "$runs"); do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed"; return; }
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
  done
  printf "%.3f" "$best_t"
}

want=$(python3 "$here/calls.py")
for q in calls.qv calls_inferred.qv; do
  [ "$("$qv" "$here/$q")" = "$want" ] || { echo "$q: output differs from Python's ($want)"; exit 1; }
done
py=$(best python3 "$here/calls.py")
printf "%-20s %9s %9s\n" program seconds vs-python
printf "%-20s %9s %9s\n" python-ctypes "$py" 1.00
for q in calls.qv calls_inferred.qv; do
  t=$(best "$qv" "$here/$q")
  printf "%-20s %9s %9.2f\n" "qv-${q%.qv}" "$t" "$(echo "$t / $py" | bc -l)"
done
