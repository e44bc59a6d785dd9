#!/usr/bin/env bash
# Builds the libFuzzer targets and runs them all at once, each for a bounded
# time from its seed corpus, so that the wall time stays one target's time
# however many targets there are.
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for name in "${names[@]}"; do
  corpus="$root/tests/fuzz/corpus/$name"
  mkdir -p "$work/$name"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/$name"/
  # The targets that read scripts mutate with the language's words and operators;
  # the others with their own format's words when the folder holds them.
  dict=()
  case "$name" in
    fuzz_url|fuzz_wasi|fuzz_wasm_call|fuzz_icon|fuzz_exe_resources) ;;
    fuzz_manifest|fuzz_bindings) dict=(-dict="$root/tests/fuzz/descriptors.dict") ;;
    *) if [ -f "$root/tests/fuzz/$name.dict" ]; then dict=(-dict="$root/tests/fuzz/$name.dict")
       else dict=(-dict="$root/tests/fuzz/qv.dict"); fi ;;
  esac
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1" \
  "$root/build/fuzz/$name" -max_total_time="$secs" -rss_limit_mb=2048 -artifact_prefix="$root/build/fuzz/$name-" -max_len=4096 -detect_leaks=1 \
      "${dict[@]}" -print_final_stats=0 "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
done
echo "fuzz: ${names[*]} for ${secs}s each, at once"
failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $name: $(grep -E '^(#[0-9]+ +DONE|Done [0-9]+ runs)' "$work/$name.log" | tail -n 1 || true)"
  else
    echo "fuzz: $name failed:"
    tail -n 60 "$work/$name.log"
    failed=1
  fi
done
exit $failed
