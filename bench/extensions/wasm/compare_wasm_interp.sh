#!/usr/bin/env bash
# Guest compute speed: the CPU-bound module compute.c, built for wasm32 with
# Debian's clang, run by our engine (qv_wasm_compute) and by WABT's own
# wasm-interp, each as a whole process from module load to result. The two
# run in turns, and each one's best processor time (user + system) and best
# wall time are kept, so that the machine's changing load falls on both.
#   bash bench/extensions/wasm/compare_wasm_interp.sh [runs]   (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
runs=${1:-5}
"$root/scripts/setup.sh" bench qv_wasm_compute >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clang --target=wasm32 -O2 -fno-builtin -nostdlib -Wl,--no-entry -o "$work/compute.wasm" \
  "$root/bench/extensions/wasm/compute.c"
ours=("$root/build/bench/bench/extensions/wasm/qv_wasm_compute" "$work/compute.wasm")
theirs=(wasm-interp "$work/compute.wasm" --run-all-exports)

# Runs "$@" once: "<cpu ms> <wall ms>" on the first line, then its output.
measure() {
  local TIMEFORMAT='%3U %3S %3R' t out
  { t=$( { time "$@" >"$work/out" 2>/dev/null; } 2>&1 ); }
  read -r user sys real <<<"$t"
  awk -v u="$user" -v s="$sys" -v r="$real" 'BEGIN { printf "%d %d\n", (u + s) * 1000, r * 1000 }'
  cat "$work/out"
}
min() { [ -z "$1" ] || [ "$2" -lt "$1" ] && echo "$2" || echo "$1"; }
ocpu= owall= tcpu= twall= oout= tout=
for _ in $(seq "$runs"); do
  { read -r c w; read -r oout; } < <(measure "${ours[@]}"); ocpu=$(min "$ocpu" "$c"); owall=$(min "$owall" "$w")
  { read -r c w; read -r tout; } < <(measure "${theirs[@]}"); tcpu=$(min "$tcpu" "$c"); twall=$(min "$twall" "$w")
done
[ "$oout" = "$tout" ] || { echo "results differ: ours <$oout>, wasm-interp <$tout>"; exit 1; }
printf '%-26s %14s %14s\n' "engine ($oout)" "best cpu (ms)" "best wall (ms)"
printf '%-26s %14d %14d\n' "qv (WABT, sliced calls)" "$ocpu" "$owall"
printf '%-26s %14d %14d\n' "wasm-interp $(wasm-interp --version)" "$tcpu" "$twall"
awk -v a="$ocpu" -v b="$tcpu" 'BEGIN { printf "processor time, qv / wasm-interp: %.3f\n", a / b }'
