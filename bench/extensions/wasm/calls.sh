#!/usr/bin/env bash
# WebAssembly extension calls (the module calls.c, built for wasm32-wasi
# with Debian's clang and packed as a `.qvs` package of the project): add
# (two numbers in, one out) and echo_bytes with 64 KiB each way, called from
# a script in the optimised build, in a thread-local instance and through the
# same module in shared mode (one worker; those calls cross threads by
# design), beside the same add written in the calling script. Processor and
# wall time per call (medians of interleaved rounds; a shared call's
# processor time counts both threads) and instructions per call (callgrind,
# which the machine's load does not move). Then the runner's part of the
# same calls without the interpreter (encode, allocate, call, read, free,
# decode), in the benchmark build. The module is built with bulk-memory
# instructions, so that its copies run as the engine's memory.copy rather
# than as interpreted loops. Measured, not asserted; the aim is a
# thread-local call within twice a plain one.
#   bash bench/extensions/wasm/calls.sh [calls] [rounds] [counted calls]
#   (default 1000000 timed calls, 5 rounds, 20000 calls under callgrind)
# QV_BIN names the interpreter (default: the optimised build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
calls=${1:-1000000}
rounds=${2:-5}
counted=${3:-20000}
qv=${QV_BIN:-$root/build/release/qv}
[ -x "$qv" ] || bash "$root/scripts/setup.sh" release qv >/dev/null
qv=$(realpath "$qv")
bash "$root/scripts/setup.sh" bench qv_wasm_calls >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$here/../../timing.sh"
. "$here/../per_call.sh"

clang --target=wasm32-wasi -O2 -mbulk-memory -mexec-model=reactor -Wl,--strip-debug -I "$root/tests/helpers/wasm_guest" \
  -o "$work/calls.wasm" "$here/calls.c"
shared_manifest=$(sed 's/"bindings": "bindings.json"/&, "runtime": {"mode": "shared", "workers": 1}/' "$here/calls_manifest.json")
pack() {  # project manifest-text
  mkdir -p "$work/$1/extensions"
  "$python" - "$work/$1/extensions/calls.qvs" "$work/calls.wasm" "$2" "$here/calls_bindings.json" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[4], "bindings.json")
    z.write(sys.argv[2], "calls.wasm")
    z.writestr("manifest.json", sys.argv[3])
PY
}
pack local "$(cat "$here/calls_manifest.json")"
pack shared "$shared_manifest"
mkdir -p "$work/plain"

loop_add='fn run() { let s = 0; for i in @N@ { s = add(s, 1) }; return s }
println(run())'
loop_echo='fn run() { let t = "x"; for k in 16 { t = t + t }; let b = bytes(t); let n = 0; for i in @N@ { n = n + echo_bytes(b).len() }; return n }
println(run())'
# The echo makes a hundredth of the calls.
write_case plain_add plain "$loop_add" 'fn add(a, b) { return a + b }
' "$calls" "$counted" "$calls"
for mode in local shared; do
  write_case "${mode}_add" "$mode" "$loop_add" "" "$calls" "$counted" "$calls"
  write_case "${mode}_echo" "$mode" "$loop_echo" "" $((calls / 100)) $((counted / 100)) $((calls / 100 * 65536))
done

calls_all=$calls
timed_cases "$rounds" plain_add local_add shared_add >"$work/times"
calls=$((calls_all / 100)) timed_cases "$rounds" local_echo shared_echo >>"$work/times"
calls=$calls_all
ns() { awk -v c="$1" -v f="$2" '$1 == c { printf "%.0f", $f }' "$work/times"; }
ipc() {  # case project
  local n=$counted
  [ "${1#*_}" = add ] || n=$((counted / 100))
  instructions_per_call "$work/$2/$1.$n.qv" "$work/$2/$1.$((2 * n)).qv" "$n"
}

i_plain=$(ipc plain_add plain)
printf "%-26s %9s %9s %7s %12s %7s\n" "from a script" "cpu ns" "wall ns" ratio instructions ratio
for c in plain_add local_add shared_add local_echo shared_echo; do
  i=$i_plain; [ "$c" = plain_add ] || i=$(ipc "$c" "${c%%_*}")
  r=-; [ "${c#*_}" = add ] && r=$(median_ratio "$c" plain_add)
  label=${c/_add/ add(s, 1)}; label=${label/_echo/ echo_bytes(64 KiB)}
  printf "%-26s %9s %9s %7s %12s %7.2f\n" "$label" "$(ns "$c" 2)" "$(ns "$c" 3)" "$r" "$i" "$(echo "$i / $i_plain" | bc -l)"
done
echo "(plain: add written in the script; local: a thread-local instance; shared: one worker thread."
echo " Medians of $rounds interleaved rounds of $calls_all calls ($((calls_all / 100)) for the echo); ratio: to the plain add,"
echo " median of the rounds' ratios of processor time; instructions per call: callgrind over $counted calls"
echo " ($((counted / 100)) for the echo), all threads; load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo
echo "the runner alone (wall time)"
"$root/build/bench/bench/extensions/wasm/qv_wasm_calls" "$work/calls.wasm" "$here/calls_manifest.json" \
  "$here/calls_bindings.json" "$calls_all"
