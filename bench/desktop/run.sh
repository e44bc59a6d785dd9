#!/usr/bin/env bash
# The desktop engine's benchmarks: the production commands' file writes
# (production.sh), qv_call round trips (qv_call.sh), packaging (packaging.sh), streams and
# processes (background.sh) and the window against a bare WebKitGTK one (window.sh).
#   bench/desktop/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/production.sh"
bash "$here/qv_call.sh"
bash "$here/packaging.sh"
bash "$here/background.sh"
bash "$here/window.sh"
