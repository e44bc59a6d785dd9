#!/usr/bin/env bash
# A function and a method of a script extension (a `.qvs` package of kind qv
# in the project's extensions/ folder, run in a runtime of the calling
# thread) against the same function and method written in the calling
# script: processor time per call (medians of interleaved rounds, with the
# median of the rounds' ratios) and instructions per call (callgrind, which
# the machine's load does not move). Measured, not asserted; the aim is an
# extension call within twice a plain one.
#   bench/extensions/calls.sh [calls] [rounds] [counted calls]
#   (default 1000000 timed calls, 5 rounds, 20000 calls under callgrind)
# QV_BIN names the interpreter (default: the optimised build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
calls=${1:-1000000}
rounds=${2:-5}
counted=${3:-20000}
qv=${QV_BIN:-$root/build/release/qv}
[ -x "$qv" ] || bash "$root/scripts/setup.sh" release qv >/dev/null
qv=$(realpath "$qv")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$here/../timing.sh"
. "$here/per_call.sh"

library='fn add(a, b) { return a + b }
fn make() { return Acc.new() }
class Acc {
  n: 0
  pub add(k) { this.n = this.n + k; return this.n }
}'
mkdir -p "$work/ext/extensions" "$work/plain"
"$python" - "$work/ext/extensions/bench.qvs" "$library" <<'PY'
import sys, zipfile
manifest = ('{"format":"qvs","format_version":1,"name":"bench","version":"1.0.0","kind":"qv",'
            '"abi":"qvs-qv-1","qv_min_version":"1.0.0","api_version":1,"entry":"lib.qv",'
            '"bindings":"bindings.json"}')
bindings = ('{"api_version":1,"functions":['
            '{"name":"add","id":1,"params":[{"name":"a","type":"int"},{"name":"b","type":"int"}],"returns":"int"},'
            '{"name":"make","id":2,"returns":"Acc"}],'
            '"objects":[{"name":"Acc","type_id":1,"methods":['
            '{"name":"add","id":3,"params":[{"name":"k","type":"int"}],"returns":"int"}]}]}')
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("manifest.json", manifest)
    z.writestr("bindings.json", bindings)
    z.writestr("lib.qv", sys.argv[2])
PY

loop_function='fn run() { let s = 0; for i in @N@ { s = add(s, 1) }; return s }
println(run())'
loop_method='fn run() { let c = make(); let s = 0; for i in @N@ { s = c.add(1) }; return s }
println(run())'
for kind in function method; do
  loop=loop_$kind
  write_case "ext_$kind" ext "${!loop}" "" "$calls" "$counted" "$calls"
  write_case "plain_$kind" plain "${!loop}" "$library
" "$calls" "$counted" "$calls"
done

timed_cases "$rounds" ext_function plain_function ext_method plain_method >"$work/times"
ns() { awk -v c="$1" '$1 == c { printf "%.0f", $2 }' "$work/times"; }
ipc() { instructions_per_call "$work/$2/$1.$counted.qv" "$work/$2/$1.$((2 * counted)).qv" "$counted"; }

printf "%-9s %13s %10s %7s   %13s %10s %7s\n" call "extension ns" "script ns" ratio "extension ins" "script ins" ratio
for kind in function method; do
  i_ext=$(ipc "ext_$kind" ext)
  i_plain=$(ipc "plain_$kind" plain)
  printf "%-9s %13s %10s %7s   %13s %10s %7.2f\n" "$kind" "$(ns "ext_$kind")" "$(ns "plain_$kind")" \
    "$(median_ratio "ext_$kind" "plain_$kind")" "$i_ext" "$i_plain" "$(echo "$i_ext / $i_plain" | bc -l)"
done
echo "(ns: processor time per call, medians of $rounds interleaved rounds of $calls calls; ratio: median of the rounds' ratios;"
echo " ins: instructions per call, callgrind over $counted calls; load: $(cut -d' ' -f1-3 /proc/loadavg))"
