#!/usr/bin/env bash
# Times each benchmark program in QV (the optimised build), Lua 5.4 and
# Python 3 and prints a table with the ratios QV/Lua and QV/Python.
#   bench/compare.sh [runs]   (best of `runs`, default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
runs=${1:-3}

if ! command -v lua5.4 >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends lua5.4 >/dev/null
fi
bash "$root/scripts/setup.sh" release qv >/dev/null
qv="$root/build/release/qv"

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

ratio() { [ "$1" = failed ] || [ "$2" = failed ] && echo "-" || printf "%.2f" "$(echo "$1 / $2" | bc -l)"; }

printf "%-10s %9s %9s %9s %9s %9s\n" program qv lua python qv/lua qv/py
cd "$here"
for q in *.qv; do
  name=${q%.qv}
  # The three programs must agree before their times mean anything.
  want=$(lua5.4 "$name.lua")
  if [ "$("$qv" "$q" 2>&1)" != "$want" ] || [ "$(python3 "$name.py")" != "$want" ]; then
    printf "%-10s %s\n" "$name" "outputs differ: skipped"
    continue
  fi
  tq=$(best "$qv" "$q")
  tl=$(best lua5.4 "$name.lua")
  tp=$(best python3 "$name.py")
  printf "%-10s %9s %9s %9s %9s %9s\n" "$name" "$tq" "$tl" "$tp" "$(ratio "$tq" "$tl")" "$(ratio "$tq" "$tp")"
done
