#!/usr/bin/env bash
# Times the process module against Python 3's subprocess: 2,000 runs of
# `true` with `status`, and 1 GiB of 64-byte lines piped from a child,
# taken whole through `output` and line by line through `child`. Best wall
# time of `runs` (default 3), in seconds.
#   bench/process/run.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-3}
bash "$root/scripts/setup.sh" release qv >/dev/null
qv="$root/build/release/qv"
python=$(python3 -c "import sys; print(sys.executable)")
work=$(mktemp -d /tmp/qv-process-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

size=1073741824
line=$(printf 'x%.0s' $(seq 63))
source_cmd="yes $line | head -c $size"

cat > "$work/status.qv" <<QV
let i = 0
while i < 2000 { process("true").status(); i++ }
QV
cat > "$work/status.py" <<PY
import subprocess
for _ in range(2000): subprocess.run(["true"])
PY
cat > "$work/output.qv" <<QV
let out = process("sh").args(["-c", "$source_cmd"]).output()
if out.stdout.len() != $size { exit(1) }
QV
cat > "$work/output.py" <<PY
import subprocess
out = subprocess.run(["sh", "-c", "$source_cmd"], capture_output=True, text=True)
assert len(out.stdout) == $size
PY
# The captured stream may hold all of it: a reader faster than the script
# must not turn into an overflow error here.
cat > "$work/lines.qv" <<QV
let c = process("sh").args(["-c", "$source_cmd"]).child()
let n = 0
let part = c.stdout_read_lines()
while part != empty { n += part.len(); part = c.stdout_read_lines() }
c.wait()
if n != $size / 64 { exit(1) }
QV
cat > "$work/lines.py" <<PY
import subprocess
p = subprocess.Popen(["sh", "-c", "$source_cmd"], stdout=subprocess.PIPE, text=True)
n = 0
for _ in p.stdout: n += 1
p.wait()
assert n == $size // 64
PY

best() {
  local best_t=""
  for _ in $(seq "$runs"); do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null || { echo failed; return; }
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
  done
  printf "%.3f" "$best_t"
}

printf "%-8s %9s %9s %9s\n" op qv python qv/py
for op in status output lines; do
  if [ "$op" = lines ]; then
    q=$(QV_PROCESS_PIPE_LIMIT=$size QV_PROCESS_PIPE_READ_CHUNK=65536 QV_PROCESS_PIPE_TIMEOUT_MS=60000 \
        best "$qv" "$work/$op.qv")
  else
    q=$(best "$qv" "$work/$op.qv")
  fi
  p=$(best "$python" "$work/$op.py")
  printf "%-8s %9s %9s %9.2f\n" "$op" "$q" "$p" "$(echo "$q / $p" | bc -l)"
done
