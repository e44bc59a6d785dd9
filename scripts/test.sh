#!/usr/bin/env bash
# Sets up the sanitizer build and runs the whole test suite: unit tests, the
# script tests and a bounded run of every fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/check_layers.sh"
"$root/scripts/setup.sh" test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The MySQL tests run against a throw-away MariaDB server of their own.
mysql_state=$(mktemp -d)
trap '"$root/tests/mysql/server.sh" stop "$mysql_state"; rm -rf "$mysql_state"' EXIT
"$root/tests/mysql/server.sh" start "$mysql_state"
set -a
. "$mysql_state/env"
set +a
ctest --test-dir "$root/build/test" --output-on-failure -j "$(nproc)" --timeout 300
"$root/scripts/fuzz.sh"
