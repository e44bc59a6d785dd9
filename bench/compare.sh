#!/usr/bin/env bash
# Times each benchmark program in QV (the optimised build), Lua 5.4 and
# Python 3 and prints a table with the ratios QV/Lua and QV/Python: first the
# programs of bench/, then the Are We Fast Yet suite (bench/awfy, against the
# suite's own Lua and Python versions) with the geometric means of its ratios.
#   bench/compare.sh [runs] [quick|suite]   (QV_BIN=path: time that qv)
# runs: best of `runs` (default 3). quick (default) divides the suite's inner
# iterations by 50; suite runs the suite settings (slow).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
runs=${1:-3}
mode=${2:-quick}
case "$mode" in
  quick) divisor=50 ;;
  suite) divisor=1 ;;
  *) echo "compare: unknown mode '$mode' (quick, suite)" >&2; exit 2 ;;
esac
awfy_src=${AWFY_DIR:-$root/../shared/bench/awfy/benchmarks}

if ! command -v lua5.4 >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends lua5.4 >/dev/null
fi
# QV_BIN names an interpreter to time instead of building one; an existing
# release tree is rebuilt with at most three jobs (the machine is shared).
if [ -n "${QV_BIN:-}" ]; then
  qv=$QV_BIN
elif [ -f "$root/build/release/build.ninja" ]; then
  cmake --build "$root/build/release" -j3 --target qv >/dev/null
  qv="$root/build/release/qv"
else
  bash "$root/scripts/setup.sh" release qv >/dev/null
  qv="$root/build/release/qv"
fi

. "$here/timing.sh"

ratio() { [ "$1" = failed ] || [ "$2" = failed ] && echo "-" || printf "%.2f" "$(echo "$1 / $2" | bc -l)"; }

row() { printf "%-12s %9s %9s %9s %9s %9s\n" "$@"; }

row program qv lua python qv/lua qv/py
cd "$here"
for q in *.qv; do
  name=${q%.qv}
  # The three programs must agree before their times mean anything.
  want=$(lua5.4 "$name.lua")
  if [ "$("$qv" "$q" 2>&1)" != "$want" ] || [ "$("$python" "$name.py")" != "$want" ]; then
    printf "%-12s %s\n" "$name" "outputs differ: skipped"
    continue
  fi
  tq=$(best "$qv" "$q")
  tl=$(best lua5.4 "$name.lua")
  tp=$(best "$python" "$name.py")
  row "$name" "$tq" "$tl" "$tp" "$(ratio "$tq" "$tl")" "$(ratio "$tq" "$tp")"
done

# The suite: one outer iteration each, the same settings in all three.
if [ ! -d "$awfy_src/Lua" ]; then
  echo "compare: no suite sources in $awfy_src (set AWFY_DIR)" >&2
  exit 1
fi
gen=$(mktemp -d)
trap 'rm -rf "$gen"' EXIT
echo
echo "Are We Fast Yet ($mode settings: inner iterations given after the name)"
row benchmark qv lua python qv/lua qv/py
# The report lines agree once their times are taken out (Python's harness
# prints one blank line more).
shape() { sed -E 's/[0-9]+us/Nus/g'; }
squeeze() { cat -s; }
ratios_lua=()
ratios_py=()
while read -r name inner; do
  want=$(cd "$awfy_src/Lua" && lua5.4 harness.lua "$name" 1 "$inner" 2>&1 | shape)
  got=$("$qv" "$gen/$name.qv" 2>&1 | shape)
  got_py=$(cd "$awfy_src/Python" && "$python" harness.py "$name" 1 "$inner" 2>&1 | shape)
  if [ "$got" != "$want" ] || [ "$(squeeze <<<"$got_py")" != "$(squeeze <<<"$want")" ]; then
    printf "%-12s %s\n" "$name" "outputs differ: skipped"
    continue
  fi
  tq=$(best "$qv" "$gen/$name.qv")
  tl=$(cd "$awfy_src/Lua" && best lua5.4 harness.lua "$name" 1 "$inner")
  tp=$(cd "$awfy_src/Python" && best "$python" harness.py "$name" 1 "$inner")
  rl=$(ratio "$tq" "$tl")
  rp=$(ratio "$tq" "$tp")
  [ "$rl" = - ] || ratios_lua+=("$rl")
  [ "$rp" = - ] || ratios_py+=("$rp")
  row "$name $inner" "$tq" "$tl" "$tp" "$rl" "$rp"
done < <(bash "$here/awfy/build.sh" "$gen" 1 "$divisor")

geomean() { [ $# -eq 0 ] && echo "-" || printf "%s\n" "$@" | awk '{ s += log($1) } END { printf "%.2f", exp(s / NR) }'; }
row "geomean" "" "" "" "$(geomean "${ratios_lua[@]}")" "$(geomean "${ratios_py[@]}")"
