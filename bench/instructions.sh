#!/usr/bin/env bash
# Counts the machine instructions (callgrind) of each benchmark program in QV
# and Lua 5.4 and prints their ratio: the programs of bench/, then the Are We
# Fast Yet suite at the quick settings (inner iterations divided by 50), with
# the geometric means. Counts do not depend on the machine's load, so they
# compare builds where times are noisy. Start-up counts in every row.
#   bench/instructions.sh [qv-binary]   (default: the optimised build)
# JOBS=n runs n programs at a time (default: the processor count); HAVLAK=1
# counts Havlak too (long under callgrind).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
awfy_src=${AWFY_DIR:-$root/../shared/bench/awfy/benchmarks}
qv=${1:-$root/build/release/qv}
[ -x "$qv" ] || bash "$root/scripts/setup.sh" release qv >/dev/null
# Each program runs from its own folder: the interpreter's path must not be relative.
qv=$(realpath "$qv")
for tool in lua5.4 valgrind; do
  if ! command -v "$tool" >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends lua5.4 valgrind >/dev/null
  fi
done
if [ ! -d "$awfy_src/Lua" ]; then
  echo "instructions: no suite sources in $awfy_src (set AWFY_DIR)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$here/awfy/build.sh" "$work/awfy" 1 50 >"$work/suite"

# count NAME DIR COMMAND...: the instructions of one run, into $work/NAME.
count() {
  local name=$1 dir=$2
  shift 2
  (cd "$dir" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" >/dev/null 2>"$work/$name.log" || true
   grep -o 'Collected : [0-9]*' "$work/$name.log" | awk '{ print $3 }' >"$work/$name")
}
throttle() { while [ "$(jobs -rp | wc -l)" -ge "${JOBS:-$(nproc)}" ]; do sleep 0.2; done; }

programs=()
for q in "$here"/*.qv; do
  name=$(basename "$q" .qv)
  [ -f "$here/$name.lua" ] || continue
  programs+=("$name")
  throttle; count "qv.$name" "$here" "$qv" "$q" &
  throttle; count "lua.$name" "$here" lua5.4 "$name.lua" &
done
suite=()
while read -r name inner; do
  [ "$name" = Havlak ] && [ -z "${HAVLAK:-}" ] && continue
  suite+=("$name:$inner")
  throttle; count "qv.awfy.$name" "$work/awfy" "$qv" "$name.qv" &
  throttle; count "lua.awfy.$name" "$awfy_src/Lua" lua5.4 harness.lua "$name" 1 "$inner" &
done <"$work/suite"
wait

millions() { [ -s "$1" ] && awk '{ printf "%.1f", $1 / 1e6 }' "$1" || echo failed; }
ratio() { [ -s "$1" ] && [ -s "$2" ] && awk -v a="$(cat "$1")" -v b="$(cat "$2")" 'BEGIN { printf "%.2f", a / b }' || echo -; }
geomean() { [ $# -eq 0 ] && echo "-" || printf "%s\n" "$@" | awk '{ s += log($1) } END { printf "%.2f", exp(s / NR) }'; }
row() { printf "%-16s %12s %12s %8s\n" "$@"; }

row program "qv (M)" "lua (M)" qv/lua
ratios=()
for name in "${programs[@]}"; do
  r=$(ratio "$work/qv.$name" "$work/lua.$name")
  [ "$r" = - ] || ratios+=("$r")
  row "$name" "$(millions "$work/qv.$name")" "$(millions "$work/lua.$name")" "$r"
done
row geomean "" "" "$(geomean "${ratios[@]}")"
echo
echo "Are We Fast Yet (quick settings: inner iterations after the name)"
row benchmark "qv (M)" "lua (M)" qv/lua
ratios=()
for entry in "${suite[@]}"; do
  name=${entry%%:*}
  r=$(ratio "$work/qv.awfy.$name" "$work/lua.awfy.$name")
  [ "$r" = - ] || ratios+=("$r")
  row "$name ${entry##*:}" "$(millions "$work/qv.awfy.$name")" "$(millions "$work/lua.awfy.$name")" "$r"
done
row geomean "" "" "$(geomean "${ratios[@]}")"
