# The cost of one call, shared by the extension call benchmarks (sourced,
# not run). A case is a script with a loop of @N@ calls, run from its own
# folder (where the project's extensions are); the start-up and everything
# done once (loading, the first call that makes a runtime or an instance)
# cancel out of the differences below.
#   case_file FILE SOURCE N   writes SOURCE with @N@ replaced by N
#   write_case NAME PROJECT SOURCE PRELUDE CALLS COUNTED EXPECTED   the case's
#     files in $work/PROJECT (CALLS calls, one call, COUNTED and twice that),
#     linked as $work/NAME.qv and $work/NAME.one.qv; the timed one must
#     print EXPECTED
#   instructions_per_call FILE_N FILE_2N N    callgrind, (I(2N) - I(N)) / N
#   timed_cases RUNS CASE...  interleaved timed runs of each CASE (a name
#     with CASE.one.qv making one call and CASE.qv making $calls): prints
#     "name cpu_ns wall_ns" per case, medians over RUNS rounds, and keeps
#     each round's figures in $work/rounds.CASE for ratios.
#   median_ratio CASE BASE    the median of per-round ratios CASE/BASE
#     (processor time)

case_file() { printf '%s\n' "${2//@N@/$3}" >"$1"; }

write_case() {
  local n
  for n in "$5" 1 "$6" $((2 * $6)); do
    case_file "$work/$2/$1.$n.qv" "$4$3" "$n"
  done
  ln -s "$2/$1.$5.qv" "$work/$1.qv"
  ln -s "$2/$1.1.qv" "$work/$1.one.qv"
  [ "$(cd "$work/$2" && "$qv" "$1.$5.qv")" = "$7" ] || { echo "calls: $1 did not print $7" >&2; exit 1; }
}

instructions_per_call() {
  local a b
  a=$( (cd "$(dirname "$1")" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$qv" "$(basename "$1")" 2>&1 >/dev/null) |
      grep -o 'Collected : [0-9]*' | awk '{ print $3 }')
  b=$( (cd "$(dirname "$2")" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$qv" "$(basename "$2")" 2>&1 >/dev/null) |
      grep -o 'Collected : [0-9]*' | awk '{ print $3 }')
  awk -v a="$a" -v b="$b" -v n="$3" 'BEGIN { printf "%.0f", (b - a) / n }'
}

# Processor (user + system) and wall seconds of one run.
cpu_and_wall() {
  local out TIMEFORMAT='%3U %3S %3R'
  out=$( { time (cd "$(dirname "$1")" && "$qv" "$(basename "$1")" >/dev/null 2>&1); } 2>&1 ) || return 1
  echo "$out" | awk '{ printf "%.3f %.3f", $1 + $2, $3 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

timed_cases() {
  local runs=$1 round c one many
  shift
  for c in "$@"; do : >"$work/rounds.$c"; done
  for round in $(seq "$runs"); do
    for c in "$@"; do
      one=$(cpu_and_wall "$work/$c.one.qv") || { echo "calls: $c failed" >&2; exit 1; }
      many=$(cpu_and_wall "$work/$c.qv") || { echo "calls: $c failed" >&2; exit 1; }
      echo "$one $many" | awk -v n="$calls" '{ printf "%.1f %.1f\n", ($3 - $1) * 1e9 / (n - 1), ($4 - $2) * 1e9 / (n - 1) }' \
        >>"$work/rounds.$c"
    done
  done
  for c in "$@"; do
    echo "$c $(cut -d' ' -f1 "$work/rounds.$c" | median) $(cut -d' ' -f2 "$work/rounds.$c" | median)"
  done
}

median_ratio() {
  paste -d' ' "$work/rounds.$1" "$work/rounds.$2" | awk '{ if ($3 > 0) printf "%.3f\n", $1 / $3 }' | median
}
