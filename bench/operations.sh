#!/usr/bin/env bash
# Machine instructions (callgrind) of single operations in QV and Lua 5.4:
# each operation runs in a loop N and 2N times, and what the loop adds per
# iteration over an empty loop is the operation's cost (start-up and the loop
# itself cancel out). Calls and method calls are empty; the argument row is
# what each of three arguments adds to a call.
#   bench/operations.sh [qv-binary]   (default: the optimised build)
# JOBS=n runs n counts at a time (default 4).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
qv=$(realpath "${1:-$root/build/release/qv}")
n=200000
for tool in lua5.4 valgrind; do
  command -v "$tool" >/dev/null || { echo "operations: $tool is missing (scripts/setup.sh bench)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each operation: its set-up and its loop body, in QV and in Lua. Set-up
# lines may use `fn`/`class` (QV) and `local` (Lua).
names=(loop call argument method field_read field_write float_op)
qv_setup=(
  ""
  "fn f() {}"
  "fn g(a, b, c) {}"
  ""
  ""
  ""
  ""
)
qv_body=(
  ""
  "f()"
  "g(i, i, i)"
  "c.m()"
  "t = o.x"
  "o.x = i"
  "x = x * 0.5 + 1.5"
)
lua_setup=(
  ""
  "local function f() end"
  "local function g(a, b, c) end"
  ""
  ""
  ""
  ""
)
lua_body=(
  ""
  "f()"
  "g(i, i, i)"
  "c:m()"
  "t = o.x"
  "o.x = i"
  "x = x * 0.5 + 1.5"
)

write_programs() {  # index count
  local k=$1 count=$2 name=${names[$1]}
  cat >"$work/$name.$count.qv" <<EOF
class C { pub m() {} }
${qv_setup[$k]}
fn run() {
  let c = C.new()
  let o = {x: 1}
  let t = 0
  let x = 1.0
  for i in $count {
    ${qv_body[$k]}
  }
  return t
}
run()
EOF
  cat >"$work/$name.$count.lua" <<EOF
local C = {} C.__index = C function C:m() end
${lua_setup[$k]}
local function run()
  local c = setmetatable({}, C)
  local o = {x = 1}
  local t = 0
  local x = 1.0
  for i = 0, $count - 1 do
    ${lua_body[$k]}
  end
  return t
end
run()
EOF
}
count() {  # file runner...
  local file=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" "$file" >/dev/null 2>"$file.log" || true
  grep -o 'Collected : [0-9]*' "$file.log" | awk '{ print $3 }' >"$file.count"
}
throttle() { while [ "$(jobs -rp | wc -l)" -ge "${JOBS:-4}" ]; do sleep 0.2; done; }
for k in "${!names[@]}"; do
  for c in $n $((2 * n)); do
    write_programs "$k" "$c"
    throttle; count "$work/${names[$k]}.$c.qv" "$qv" &
    throttle; count "$work/${names[$k]}.$c.lua" lua5.4 &
  done
done
wait

per_iteration() {  # name ext
  local a b
  a=$(cat "$work/$1.$n.$2.count")
  b=$(cat "$work/$1.$((2 * n)).$2.count")
  awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN { printf "%.1f", (b - a) / n }'
}
printf "%-12s %10s %10s %8s\n" operation qv lua qv/lua
qv_loop=$(per_iteration loop qv)
lua_loop=$(per_iteration loop lua)
for k in "${!names[@]}"; do
  name=${names[$k]}
  q=$(per_iteration "$name" qv)
  l=$(per_iteration "$name" lua)
  if [ "$name" != loop ]; then
    q=$(awk -v a="$q" -v b="$qv_loop" 'BEGIN { printf "%.1f", a - b }')
    l=$(awk -v a="$l" -v b="$lua_loop" 'BEGIN { printf "%.1f", a - b }')
  fi
  if [ "$name" = argument ]; then
    qc=$(awk -v a="$(per_iteration call qv)" -v b="$qv_loop" 'BEGIN { print a - b }')
    lc=$(awk -v a="$(per_iteration call lua)" -v b="$lua_loop" 'BEGIN { print a - b }')
    q=$(awk -v a="$q" -v b="$qc" 'BEGIN { printf "%.1f", (a - b) / 3 }')
    l=$(awk -v a="$l" -v b="$lc" 'BEGIN { printf "%.1f", (a - b) / 3 }')
  fi
  printf "%-12s %10s %10s %8s\n" "$name" "$q" "$l" "$(awk -v a="$q" -v b="$l" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
done
