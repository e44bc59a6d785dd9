#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures and builds one flavour of the tree.
#   scripts/setup.sh release   optimised build in build/release (default)
#   scripts/setup.sh test      ASan + UBSan build with tests in build/test
#   scripts/setup.sh fuzz      clang libFuzzer targets in build/fuzz
#   scripts/setup.sh bench     optimised build with benchmarks in build/bench
#   scripts/setup.sh check     optimised build without a profile in build/check of the interpreter
#                              and the script driver (the script tests on the interpreter as shipped)
#   scripts/setup.sh tsan      ThreadSanitizer build in build/tsan of the interpreter, the unit
#                              tests and the script driver (for the concurrency tests)
# Names after the flavour build only those targets (default: everything).
set -euo pipefail
mode=${1:-release}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
root=$(cd "$(dirname "$0")/.." && pwd)
# Compiler-cache entries name paths relative to the tree, so another clone or
# work tree of it reuses them (its debug information then names the first
# tree's build folder, which the tests never read).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

packages=(cmake ninja-build g++ pkg-config ccache libgtest-dev libgmock-dev libbenchmark-dev
          libre2-dev libicu-dev libboost1.81-dev libboost-json1.81-dev libhowardhinnant-date-dev tzdata libssl-dev
          libffi-dev libmariadb-dev libcurl4-openssl-dev libnghttp2-dev libzip-dev wabt
          libstb-dev libgdk-pixbuf-2.0-dev libsecret-1-dev libglib2.0-dev libwebkit2gtk-4.1-dev libgtk-3-dev
          libx11-dev libxrandr-dev libayatana-appindicator3-dev libnotify-dev)
# What the window tests run in: a private X server, a window manager, a
# session bus, and the tools that drive and read windows.
window_tests=(xvfb xauth openbox webkit2gtk-driver xdotool xclip x11-utils x11-xserver-utils dbus)
# What builds the WebAssembly extension fixtures of the tests (C for wasm32-wasi).
wasm_fixtures=(clang lld wasi-libc libclang-rt-14-dev-wasm32)
case "$mode" in
  test) packages+=(util-linux socat mariadb-server openssl python3 python3-autobahn curl nginx nghttp2-client
                 gnome-keyring python3-dbus python3-gi shared-mime-info desktop-file-utils xdg-utils "${wasm_fixtures[@]}" "${window_tests[@]}") ;;
  check|tsan) packages+=(python3 "${wasm_fixtures[@]}") ;;
  fuzz) packages+=(clang libclang-rt-14-dev) ;;
  bench) packages+=(zip unzip lua5.4 python3 python3-mysqldb mariadb-server openssl nginx wrk curl nghttp2-client php8.2-fpm
                   xvfb xauth openbox dbus "${wasm_fixtures[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

jobs=${QV_JOBS:-$(nproc)}  # QV_JOBS caps the build's parallel jobs
case "$mode" in
  release) dir=build/release; args=(-DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF) ;;
  test)    dir=build/test;    args=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_TESTS=ON) ;;
  fuzz)    dir=build/fuzz;    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF
                                    -DCMAKE_CXX_COMPILER=clang++) ;;
  check)   dir=build/check;   args=(-DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=ON)
           [ ${#targets[@]} -gt 0 ] || targets=(qv qv_script_driver qv_ffi_fixture) ;;
  bench)   dir=build/bench;   args=(-DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON) ;;
  tsan)    dir=build/tsan;    args=(-DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DQV_BUILD_TESTS=ON)
           [ ${#targets[@]} -gt 0 ] || targets=(qv qv_unit_tests qv_script_driver) ;;
  *) echo "setup: unknown mode '$mode' (release, test, check, fuzz, bench, tsan)" >&2; exit 2 ;;
esac

# The optimised build is profile-guided: an instrumented interpreter first
# runs the script tests once (their results do not matter) and then the
# benchmark programs of bench/, whose loops weigh the hot paths as scripts
# that run long use them, and the build then lays out and inlines its code
# by what those runs recorded. The profile is kept per build folder and made
# again when the sources or those programs change (a stale profile no longer
# matches the code it is used on); QV_PGO=0 builds without one.
if [ "$mode" = release ] && [ "${QV_PGO:-1}" != 0 ]; then
  profile="$root/$dir/profile"
  export CCACHE_DISABLE=1  # the objects depend on the profile, which ccache does not see
  # The profile changes what GCC 12 inlines, and with it some of its false
  # alarms on correct code (a null `this`, a maybe-unset optional, a write
  # past a small vector's inline room on a path it never takes).
  quiet="-Wno-nonnull -Wno-maybe-uninitialized -Wno-stringop-overflow"
  sources=$(cd "$root" && { find src CMakeLists.txt -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.txt' \) -print0
                              find bench -maxdepth 1 -name '*.qv' -print0; } |
            LC_ALL=C sort -z | xargs -0 sha1sum | sha1sum | cut -d' ' -f1)
  if [ "$(cat "$profile/trained" 2>/dev/null)" != "$sources" ]; then
    rm -rf "$profile"
    cmake -S "$root" -B "$root/$dir" -G Ninja "${args[@]}" \
      "-DCMAKE_CXX_FLAGS=-fprofile-generate -fprofile-update=atomic -fprofile-dir=$profile $quiet" \
      "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-generate" >/dev/null
    cmake --build "$root/$dir" -j "$jobs" --target qv
    echo "setup: recording a profile from the script tests and the benchmark programs"
    find "$root/tests/scripts" -name '*.qv' | sort | QV="$root/$dir/qv" xargs -P "$jobs" -I{} sh -c \
      'cd "$(dirname "$1")" && timeout 10 "$QV" "$(basename "$1")" >/dev/null 2>&1 </dev/null; true' _ {}
    find "$root/bench" -maxdepth 1 -name '*.qv' | sort | QV="$root/$dir/qv" xargs -P "$jobs" -I{} sh -c \
      'cd "$(dirname "$1")" && timeout 60 "$QV" "$(basename "$1")" >/dev/null 2>&1 </dev/null; true' _ {}
    echo "$sources" >"$profile/trained"
  fi
  args+=("-DCMAKE_CXX_FLAGS=-fprofile-use -fprofile-dir=$profile -fprofile-partial-training $quiet -Wno-missing-profile -Wno-error=coverage-mismatch"
         "-DCMAKE_EXE_LINKER_FLAGS=")
fi

cmake -S "$root" -B "$root/$dir" -G Ninja "${args[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$root/$dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$root/$dir" -j "$jobs"
fi
