#!/usr/bin/env bash
# Sets up the sanitizer build and runs the whole test suite: unit tests, the
# script tests (on the sanitizer build, then on the optimised interpreter), the
# concurrency tests under ThreadSanitizer and a bounded run of every fuzz target.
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
# The script tests once more on the optimised interpreter, linked as users get it.
"$root/scripts/setup.sh" check
"$root/build/check/tests/qv_script_driver" "$root/build/check/qv" "$root/tests/scripts"
"$root/tests/mysql/server.sh" stop "$mysql_state"

# The services that run on threads of their own, once more under ThreadSanitizer.
"$root/scripts/setup.sh" tsan
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# (Its unit test program holds only the tests named in tests/CMakeLists.txt.)
"$root/build/tsan/tests/qv_unit_tests" --gtest_brief=1
for area in tasks timers net web; do
  "$root/build/tsan/tests/qv_script_driver" "$root/build/tsan/qv" "$root/tests/scripts/$area"
done
# Script extensions run in tasks on worker threads too.
"$root/build/tsan/tests/qv_qvs_projects" "$root/tests/extension_projects" "$root/build/tsan/tests/extension_projects"
"$root/build/tsan/tests/qv_script_driver" "$root/build/tsan/qv" "$root/build/tsan/tests/extension_projects"
# The web server under its real clients, side by side.
web_pids=()
for t in "$root"/tests/web/*_test.py; do
  python3 "$t" "$root/build/tsan/qv" & web_pids+=($!)
done
for pid in "${web_pids[@]}"; do wait "$pid"; done
"$root/scripts/fuzz.sh"
