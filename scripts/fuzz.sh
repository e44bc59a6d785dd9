#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time from its seed corpus.
#   scripts/fuzz.sh [seconds per target]   (default 45)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-45}
shopt -s nullglob
targets=("$root"/tests/fuzz/*.cpp)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }
names=()
for src in "${targets[@]}"; do names+=("$(basename "$src" .cpp)"); done
"$root/scripts/setup.sh" fuzz "${names[@]}"
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus="$root/tests/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${secs}s"
  # The targets that read scripts mutate with the language's words and operators.
  dict=()
  [ "$name" = fuzz_url ] || dict=(-dict="$root/tests/fuzz/qv.dict")
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1" \
  "$root/build/fuzz/$name" -max_total_time="$secs" -rss_limit_mb=4096 -max_len=4096 -detect_leaks=1 \
      "${dict[@]}" -print_final_stats=0 "$work" 2>"$work.log" || { tail -n 60 "$work.log"; exit 1; }
  grep -E '^(#[0-9]+ +DONE|Done [0-9]+ runs)' "$work.log" | tail -n 1 || true
  rm -rf "$work" "$work.log"
done
