#!/usr/bin/env bash
# Calls of a shared extension from 1, 4 and 16 caller threads with 1, 2 and
# 4 workers, in the benchmark build: throughput and latency (p50, p99) of
# small calls (`add`) and of calls with some guest work (`work`). Measured,
# not asserted; the aim is throughput that grows with the workers up to the
# core count.
#   bash bench/extensions/shared/shared_calls.sh [calls per caller] [work iterations]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
bash "$root/scripts/setup.sh" bench qv_shared_calls >/dev/null
"$root/build/bench/bench/extensions/shared/qv_shared_calls" "$@"
