#!/usr/bin/env bash
# Calls per second of a function and a method of a script extension (a `.qvs`
# package of kind qv in the project's extensions/ folder) against the same
# function and method written in the calling script, in the optimised build.
# Measured, not asserted; the aim is an extension call within twice a plain one.
#   bench/extensions/calls.sh [calls] [runs]   (default 1000000 calls, best of 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
calls=${1:-1000000}
runs=${2:-3}
qv=${QV_BIN:-$root/build/release/qv}
[ -x "$qv" ] || bash "$root/scripts/setup.sh" release qv >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$here/../timing.sh"

library='fn add(a, b) { return a + b }
fn make() { return Acc.new() }
class Acc {
  n: 0
  pub add(k) { this.n = this.n + k; return this.n }
}
'
mkdir -p "$work/extensions"
"$python" - "$work/extensions/bench.qvs" "$library" <<'PY'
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

# The same calls in a project without extensions, where the script defines them.
mkdir -p "$work/plain"
echo "$library" >"$work/plain/defs.qv"

loop_function="fn run() { let s = 0; for i in $calls { s = add(s, 1) }; return s }
println(run())"
loop_method="fn run() { let c = make(); let s = 0; for i in $calls { s = c.add(1) }; return s }
println(run())"
echo "$loop_function" >"$work/ext_function.qv"
echo "$loop_method" >"$work/ext_method.qv"
{ cat "$work/plain/defs.qv"; echo "$loop_function"; } >"$work/plain/function.qv"
{ cat "$work/plain/defs.qv"; echo "$loop_method"; } >"$work/plain/method.qv"
echo 'println(0)' >"$work/empty.qv"
echo 'println(0)' >"$work/plain/empty.qv"

for f in ext_function ext_method plain/function plain/method; do
  out=$("$qv" "$work/$f.qv")
  [ "$out" = "$calls" ] || { echo "calls: $f printed '$out', expected $calls" >&2; exit 1; }
done

# Start-up (with and without the package to load) is taken off each time.
start_ext=$(best "$qv" "$work/empty.qv")
start_plain=$(best "$qv" "$work/plain/empty.qv")
rate() { echo "r = $calls / ($1 - $2); scale = 0; r / 1" | bc -l | cut -d. -f1; }
printf "%-10s %14s %14s %7s\n" call "extension/s" "script/s" ratio
for kind in function method; do
  t_ext=$(runs=$runs best "$qv" "$work/ext_$kind.qv")
  t_plain=$(runs=$runs best "$qv" "$work/plain/$kind.qv")
  r_ext=$(rate "$t_ext" "$start_ext")
  r_plain=$(rate "$t_plain" "$start_plain")
  printf "%-10s %14s %14s %7.2f\n" "$kind" "$r_ext" "$r_plain" "$(echo "$r_plain / $r_ext" | bc -l)"
done
