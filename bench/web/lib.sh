# What the web benchmarks share (sourced): wrk runs and waits for servers.

# "requests/s p99" of one wrk run of $threads threads and $connections
# keep-alive connections for $seconds (p99 in milliseconds); a run with
# error answers stops the benchmark.
measure() {
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1")
  if grep -q "Non-2xx" <<<"$out"; then echo "bench/web: $1 answered errors:" >&2; echo "$out" >&2; exit 1; fi
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

# A free loopback port.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 5 s for a listener on the port.
wait_port() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# Starts `qv serve.qv` in the folder $1 (with the environment given after
# it), adds it to `pids` and sets `started_port` to the port of its banner.
start_qv() {
  local dir=$1
  shift
  (cd "$dir" && exec env "$@" "$qv" serve.qv >"$dir/qv.out" 2>&1) &
  pids+=($!)
  for _ in $(seq 100); do grep -q "^Web service:" "$dir/qv.out" 2>/dev/null && break; sleep 0.05; done
  started_port=$(sed -n 's/^Web service: http:\/\/.*:\([0-9]*\)$/\1/p' "$dir/qv.out")
  [ -n "$started_port" ] || { echo "bench/web: the QV server did not start" >&2; cat "$dir/qv.out" >&2; exit 1; }
}
