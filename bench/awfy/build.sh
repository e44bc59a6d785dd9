#!/usr/bin/env bash
# Makes one self-contained script per benchmark (the interpreter has no
# includes yet): the harness, the support classes, the benchmark and a line
# that runs it with the given settings.
#   bench/awfy/build.sh out-dir [iterations [divisor]]
# Each benchmark runs `iterations` times (default 1) with its suite inner
# iterations divided by `divisor` (default 1: the suite settings; at least 1).
# Mandelbrot and NBody verify only their suite setting and 1, so any divisor
# above 1 gives them 1; CD and Havlak verify a few settings only, so they take
# the largest of those not above their divided setting.
# Prints "name inner" for each script made.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?out-dir}
iterations=${2:-1}
divisor=${3:-1}
mkdir -p "$out"
suite=(DeltaBlue:12000 Richards:100 Json:100 CD:250 Havlak:1500 Bounce:1500 List:1500 Mandelbrot:500
       NBody:250000 Permute:1000 Queens:1000 Sieve:3000 Storage:1000 Towers:600)
# The first of the verified settings (given largest first) that is not above
# $1, else the smallest.
largest_verified() {
  local want=$1 v=""
  shift
  for v in "$@"; do [ "$v" -le "$want" ] && break; done
  echo "$v"
}
for entry in "${suite[@]}"; do
  name=${entry%%:*}
  inner=$(( ${entry##*:} / divisor ))
  [ "$inner" -ge 1 ] || inner=1
  case "$name" in
    Mandelbrot|NBody) [ "$divisor" -eq 1 ] || inner=1 ;;
    CD) inner=$(largest_verified "$inner" 1000 500 250 200 100 10 2) ;;
    Havlak) inner=$(largest_verified "$inner" 15000 1500 150 15 1) ;;
  esac
  src="$here/$(echo "$name" | tr '[:upper:]' '[:lower:]').qv"
  [ -f "$src" ] || continue
  {
    cat "$here/harness.qv" "$here/som.qv" "$src"
    echo "run_main(\"$name\", $name.new(), $iterations, $inner)"
  } > "$out/$name.qv"
  echo "$name $inner"
done
