#!/usr/bin/env bash
# Times the fs module against Python 3 on large files and a large folder:
# write and read of a 256 MiB file, a copy of it, and the list of a folder
# of 20,000 files. Best wall time of `runs` (default 3), in seconds.
#   bench/fs/run.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-3}
bash "$root/scripts/setup.sh" release qv >/dev/null
qv="$root/build/release/qv"
# The interpreter itself: a version-manager shim would add its own start-up.
python=$(python3 -c "import sys; print(sys.executable)")
work=$(mktemp -d /tmp/qv-fs-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/many"
python3 -c "
import os
for i in range(20000): open(os.path.join('$work/many', 'f%05d' % i), 'w').close()"

# One program per operation and language; the large text is made in both.
size=268435456
cat > "$work/write.qv" <<QV
fs("$work/big.txt").write("x".repeat($size))
QV
cat > "$work/write.py" <<PY
open("$work/big.txt", "w").write("x" * $size)
PY
cat > "$work/read.qv" <<QV
s = fs("$work/big.txt").read()
QV
cat > "$work/read.py" <<PY
s = open("$work/big.txt").read()
PY
cat > "$work/copy.qv" <<QV
fs("$work/big.txt").copy("$work/copy.txt")
QV
cat > "$work/copy.py" <<PY
import shutil
shutil.copyfile("$work/big.txt", "$work/copy.txt")
PY
cat > "$work/list.qv" <<QV
n = fs("$work/many").list().len()
QV
cat > "$work/list.py" <<PY
import os
n = len(os.listdir("$work/many"))
PY

best() {
  local best_t=""
  for _ in $(seq "$runs"); do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
  done
  printf "%.3f" "$best_t"
}

printf "%-8s %9s %9s %9s\n" op qv python qv/py
for op in write read copy list; do
  q=$(best "$qv" "$work/$op.qv")
  p=$(best "$python" "$work/$op.py")
  printf "%-8s %9s %9s %9.2f\n" "$op" "$q" "$p" "$(echo "$q / $p" | bc -l)"
done
