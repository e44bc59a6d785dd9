#!/usr/bin/env bash
# Shows how the cost of operations that hostile or large input stresses grows:
# each program of bench/growth runs at its size n and at 10n, in QV (the
# optimised build) and in Python 3. Linear cost gives a ratio near 10.
#   bench/growth.sh [name ...]   (default: every program)
# A program's first line is "N = <n>"; it is rewritten for the larger size.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
qv="$root/build/release/qv"
[ -x "$qv" ] || bash "$root/scripts/setup.sh" release qv >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$here/timing.sh"

ratio() { [ "$1" = failed ] || [ "$2" = failed ] && echo "-" || printf "%.1f" "$(echo "$2 / $1" | bc -l)"; }

# A time less the interpreter's start-up (an empty program), never below 1 ms.
net() {
  [ "$1" = failed ] && { echo failed; return; }
  printf "%.3f" "$(echo "t = $1 - $2; if (t < 0.001) t = 0.001; t" | bc -l)"
}

# The program at size `2` as file `3` (`1` is the source).
sized() { sed "1s/^N = .*/N = $2/" "$1" >"$3"; }

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for q in "$here"/growth/*.qv; do names+=("$(basename "$q" .qv)"); done
fi
: >"$work/empty.qv"; : >"$work/empty.py"
q0=$(best "$qv" "$work/empty.qv"); p0=$(best "$python" "$work/empty.py")
echo "start-up (subtracted below): qv ${q0}s, python ${p0}s"
printf "%-16s %8s %9s %9s %6s %9s %9s %6s\n" program n "qv n" "qv 10n" ratio "py n" "py 10n" ratio
for name in "${names[@]}"; do
  q="$here/growth/$name.qv"
  p="$here/growth/$name.py"
  n=$(sed -n '1s/^N = //p' "$q")
  sized "$q" "$n" "$work/a.qv"; sized "$q" $((n * 10)) "$work/b.qv"
  sized "$p" "$n" "$work/a.py"; sized "$p" $((n * 10)) "$work/b.py"
  if [ "$("$qv" "$work/a.qv" 2>&1)" != "$("$python" "$work/a.py" 2>&1)" ]; then
    printf "%-16s %s\n" "$name" "outputs differ: skipped"
    continue
  fi
  q1=$(net "$(best "$qv" "$work/a.qv")" "$q0"); q2=$(net "$(best "$qv" "$work/b.qv")" "$q0")
  p1=$(net "$(best "$python" "$work/a.py")" "$p0"); p2=$(net "$(best "$python" "$work/b.py")" "$p0")
  printf "%-16s %8s %9s %9s %6s %9s %9s %6s\n" "$name" "$n" "$q1" "$q2" "$(ratio "$q1" "$q2")" \
    "$p1" "$p2" "$(ratio "$p1" "$p2")"
done
