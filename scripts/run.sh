#!/usr/bin/env bash
# Sets up an optimised build and runs a script with it: scripts/run.sh [file.qv] [args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" release qv >&2
exec "$root/build/release/qv" "${@:-$root/examples/hello.qv}"
