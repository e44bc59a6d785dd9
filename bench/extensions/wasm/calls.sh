#!/usr/bin/env bash
# Round trips of a WebAssembly extension call (the module calls.c, built for
# wasm32-wasi with Debian's clang and packed as a `.qvs` package of the
# project): add (two numbers in, one out) and echo_bytes with 64 KiB each
# way, called from a script in the optimised build; then the runner's part
# of the same calls without the interpreter (encode, allocate, call, read,
# free, decode), in the benchmark build. The module is built with bulk-memory
# instructions, so that its copies run as the engine's memory.copy rather
# than as interpreted loops. Measured, not asserted; the aim is
# a call overhead under 2 µs.
#   bash bench/extensions/wasm/calls.sh [calls] [runs]   (default 1000000 calls, best of 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
calls=${1:-1000000}
runs=${2:-3}
qv=${QV_BIN:-$root/build/release/qv}
[ -x "$qv" ] || bash "$root/scripts/setup.sh" release qv >/dev/null
bash "$root/scripts/setup.sh" bench qv_wasm_calls >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$here/../../timing.sh"

clang --target=wasm32-wasi -O2 -mbulk-memory -mexec-model=reactor -Wl,--strip-debug -I "$root/tests/helpers/wasm_guest" \
  -o "$work/calls.wasm" "$here/calls.c"
mkdir -p "$work/extensions"
"$python" - "$work/extensions/calls.qvs" "$work/calls.wasm" "$here/calls_manifest.json" "$here/calls_bindings.json" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[4], "bindings.json")
    z.write(sys.argv[2], "calls.wasm")
    z.write(sys.argv[3], "manifest.json")
PY

big=$(( calls / 100 ))
echo "fn run() { let s = 0; for i in $calls { s = add(s, 1) }; return s }
println(run())" >"$work/add.qv"
echo "fn run() { let t = \"x\"; for k in 16 { t = t + t }; let b = bytes(t); let n = 0; for i in $big { n = n + echo_bytes(b).len() }; return n }
println(run())" >"$work/echo.qv"
echo 'println(add(0, 0))' >"$work/start.qv"
[ "$("$qv" "$work/add.qv")" = "$calls" ] || { echo "add: wrong sum" >&2; exit 1; }
[ "$("$qv" "$work/echo.qv")" = "$(( big * 65536 ))" ] || { echo "echo_bytes: wrong length" >&2; exit 1; }

# The start-up (and the first call, which makes the instance) is taken off.
start=$(runs=$runs best "$qv" "$work/start.qv")
t_add=$(runs=$runs best "$qv" "$work/add.qv")
t_echo=$(runs=$runs best "$qv" "$work/echo.qv")
per() { echo "($1 - $start) * 1000000000 / $2" | bc -l; }
printf "%-34s %10s %12s\n" "from a script (processor time)" "per call" "calls"
printf "%-34s %10.0f ns %12.0f /s\n" "add(s, 1)" "$(per "$t_add" "$calls")" "$(echo "1000000000 / $(per "$t_add" "$calls")" | bc -l)"
printf "%-34s %10.0f ns %12.0f /s\n" "echo_bytes(64 KiB)" "$(per "$t_echo" "$big")" "$(echo "1000000000 / $(per "$t_echo" "$big")" | bc -l)"
echo
echo "the runner alone (wall time)"
"$root/build/bench/bench/extensions/wasm/qv_wasm_calls" "$work/calls.wasm" "$here/calls_manifest.json" \
  "$here/calls_bindings.json" "$calls"
