#!/usr/bin/env bash
# `qv_app pack` and `qv_app build` of a 50 MB project beside `zip -r -q` of the
# same folder: wall and CPU seconds and peak resident memory of each,
# measured, not asserted.
#   bench/desktop/packaging.sh [runs]   (default 2; builds qv_app in build/bench
#                                        first; needs zip)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-2}
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build/bench" -j "${QV_JOBS:-$(nproc)}" --target qv_app >/dev/null
qv_app="$root/build/bench/qv_app"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wall seconds, CPU seconds (user and system) and peak RSS in MiB of one
# command run in the project folder, best wall time of the runs.
measure() {
  local best=""
  for _ in $(seq "$runs"); do
    (cd "$project" && /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>&1)
    read -r wall user system kb <"$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($wall < ${best%% *})}"; then
      best="$wall $(awk "BEGIN{print $user + $system}") $(( kb / 1024 ))"
    fi
  done
  echo "$best"
}

project="$work/project"
python3 "$root/bench/qvr/make_project.py" "$project" 200 262144  # 200 files of 256 KiB
echo "project: $(du -sm "$project" | cut -f1) MiB in $(find "$project" -type f | wc -l) files;" \
  "engine: $(( $(stat -c %s "$qv_app") / 1048576 )) MiB"
printf '%-10s %10s %10s %10s %12s\n' command "wall s" "cpu s" "peak MiB" "output MiB"
read -r w c m < <(measure "$qv_app" pack)
printf '%-10s %10s %10s %10s %12s\n' pack "$w" "$c" "$m" "$(du -m "$project/dist/Bench.qvr" | cut -f1)"
read -r w c m < <(measure "$qv_app" build)
printf '%-10s %10s %10s %10s %12s\n' build "$w" "$c" "$m" "$(du -m "$project/dist/Bench" | cut -f1)"
rm -rf "$project/dist"
read -r w c m < <(measure sh -c "rm -f '$work/p.zip' && zip -r -q '$work/p.zip' .")
printf '%-10s %10s %10s %10s %12s\n' "zip -r" "$w" "$c" "$m" "$(du -m "$work/p.zip" | cut -f1)"
