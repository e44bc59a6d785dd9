# Timing helpers shared by the benchmark scripts (sourced, not run).

# The system Python (a version manager's shim in front of it would be timed
# too); PYTHON overrides.
python=${PYTHON:-$(command -v /usr/bin/python3 || command -v python3)}

# Processor time (user + system) of one run, in seconds: steadier than wall
# time on a shared machine, and the programs run on one thread.
cpu_seconds() {
  local out TIMEFORMAT='%3U %3S'
  out=$( { time "$@" >/dev/null 2>&1; } 2>&1 ) || return 1
  echo "$out" | awk '{ printf "%.3f", $1 + $2 }'
}

# Best processor time of `runs` runs (default 3); "failed" when a run fails.
best() {
  local best_t="" t
  for _ in $(seq "${runs:-3}"); do
    t=$(cpu_seconds "$@") || { echo "failed"; return; }
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
  done
  printf "%.3f" "$best_t"
}
