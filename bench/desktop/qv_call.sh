#!/usr/bin/env bash
# qv_call round trips per second, their latencies, and a plain script call
# of the same function, on an optimised build.
#   bench/desktop/qv_call.sh [calls]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bash "$root/scripts/setup.sh" bench qv_call_bench >/dev/null
"$root/build/bench/bench/desktop/qv_call_bench" "$here/calls.qv" "${1:-200000}"
