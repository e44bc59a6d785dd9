#!/usr/bin/env bash
# The production commands' writes against a plain write-fsync-rename in C:
# workspace_atomic_write of 1 KB and 1 MB files per second, and the data
# store with 1,000 keys, in a folder of the file system under test.
#   bench/desktop/production.sh [folder] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
base=${1:-/tmp}
rounds=${2:-1000}
bash "$root/scripts/setup.sh" bench desktop_production_bench >/dev/null
work=$(mktemp -d "$base/qv-desktop-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/plain_atomic_write" "$root/bench/desktop/plain_atomic_write.c"
mkdir "$work/ws" "$work/plain"
"$work/plain_atomic_write" "$work/plain" 1024 "$rounds"
"$work/plain_atomic_write" "$work/plain" 1048576 $(( rounds / 10 > 0 ? rounds / 10 : 1 ))
"$root/build/bench/bench/desktop/desktop_production_bench" "$work/ws" "$rounds"
