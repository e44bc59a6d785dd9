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

# CPU seconds (user and system: on a shared machine the wall time mostly
# measures the other load) and peak RSS in MiB of one command, best of three.
measure() {
  local best_s="" best_kb=""
  for _ in 1 2 3; do
    /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>&1
    read -r user system kb <"$work/time"
    s=$(awk "BEGIN{print $user + $system}")
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; best_kb=$kb; fi
  done
  echo "$best_s $(( best_kb / 1024 ))"
}

# Wall milliseconds of a short command, best of five (opening a package
# takes less than the CPU clock's resolution).
millis() {
  local best=""
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    local ms=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  awk "BEGIN{printf \"%.1f\", $best / 1000}"
}

printf '%-22s %10s %10s %10s %10s %10s %10s %10s %10s\n' project "pack cpu" "pack MiB" "zip cpu" "zip MiB" \
  "open ms" "open MiB" "unzip ms" "unzip MiB"
for spec in "2000-files 2000 4096" "50MB 200 262144" "200MB 800 262144"; do
  read -r name files size <<<"$spec"
  dir="$work/$name"
  python3 "$root/bench/qvr/make_project.py" "$dir" "$files" "$size"
  read -r pack_s pack_mb < <(measure "$bench" pack "$dir" "$work/$name.qvr")
  read -r zip_s zip_mb < <(measure sh -c "cd '$dir' && rm -f '$work/$name.zip' && zip -r -q '$work/$name.zip' ."
  )
  read -r _ open_mb < <(measure "$bench" open "$work/$name.qvr")
  read -r _ unzip_mb < <(measure unzip -l "$work/$name.qvr")
  open_s=$(millis "$bench" open "$work/$name.qvr")
  unzip_s=$(millis unzip -l "$work/$name.qvr")
  printf '%-22s %10s %10s %10s %10s %10s %10s %10s %10s\n' "$name ($(du -sm "$work/$name.qvr" | cut -f1) MiB qvr)" \
    "$pack_s" "$pack_mb" "$zip_s" "$zip_mb" "$open_s" "$open_mb" "$unzip_s" "$unzip_mb"
done
