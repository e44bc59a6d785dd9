#!/usr/bin/env bash
# Packing deterministic projects into packages beside `zip -r -q` of the same
# folder, and opening the packages beside `unzip -l`: wall time and peak
# resident memory of each, measured, not asserted.
#   bench/qvr/compare.sh    (builds the tool in build/bench first; needs zip and unzip)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# Only the tool: the bench flavour's configuration, without the packages
# the other benchmarks need.
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build/bench" -j "${QV_JOBS:-$(nproc)}" --target qv_qvr_bench >/dev/null
bench="$root/build/bench/bench/qvr/qv_qvr_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wall seconds and peak RSS in MiB of one command, best of three.
measure() {
  local best_s="" best_kb=""
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
    read -r s kb <"$work/time"
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; best_kb=$kb; fi
  done
  echo "$best_s $(( best_kb / 1024 ))"
}

printf '%-22s %10s %10s %10s %10s %10s %10s %10s %10s\n' project "pack s" "pack MiB" "zip s" "zip MiB" \
  "open s" "open MiB" "unzip s" "unzip MiB"
for spec in "2000-files 2000 4096" "50MB 200 262144" "200MB 800 262144"; do
  read -r name files size <<<"$spec"
  dir="$work/$name"
  python3 "$root/bench/qvr/make_project.py" "$dir" "$files" "$size"
  read -r pack_s pack_mb < <(measure "$bench" pack "$dir" "$work/$name.qvr")
  read -r zip_s zip_mb < <(measure sh -c "cd '$dir' && rm -f '$work/$name.zip' && zip -r -q '$work/$name.zip' ."
  )
  read -r open_s open_mb < <(measure "$bench" open "$work/$name.qvr")
  read -r unzip_s unzip_mb < <(measure unzip -l "$work/$name.qvr")
  printf '%-22s %10s %10s %10s %10s %10s %10s %10s %10s\n' "$name ($(du -sm "$work/$name.qvr" | cut -f1) MiB qvr)" \
    "$pack_s" "$pack_mb" "$zip_s" "$zip_mb" "$open_s" "$open_mb" "$unzip_s" "$unzip_mb"
done
