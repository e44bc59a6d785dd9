#!/usr/bin/env bash
# Fails when a source file includes a header of a higher layer, or when a
# header includes one of the third-party libraries that must stay inside the
# .cpp files of the module using them.
# Layers, lowest first: platform lang vm runtime libs net extensions host,
# then bundle (what an application is made of), app (the running
# application), then main.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
declare -A level=([platform]=0 [lang]=1 [vm]=2 [runtime]=3 [libs]=4 [net]=5 [extensions]=6 [host]=7
                  [bundle]=8 [app]=9 [main]=10)
status=0
cd "$root/src"
while IFS= read -r file; do
  layer=${file%%/*}
  own=${level[$layer]:-}
  [ -n "$own" ] || { echo "check_layers: $file is in no known layer"; status=1; continue; }
  while IFS= read -r line; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$line")
    [ -n "${level[$target]+x}" ] || continue
    if [ "${level[$target]}" -gt "$own" ] || { [ "${level[$target]}" -eq "$own" ] && [ "$target" != "$layer" ]; }; then
      echo "check_layers: $file includes a header of a higher layer: $line"
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
  case "$file" in
    *.h)
      if grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(boost/(asio|beast)|curl/|ffi\.h|mysql|mariadb/|wabt/|webkit2/|gtk/)' "$file"; then
        echo "check_layers: $file includes a third-party header that belongs in a .cpp file"
        status=1
      fi ;;
  esac
done < <(find . -type f \( -name '*.cpp' -o -name '*.h' \) | sed 's#^\./##' | sort)
[ "$status" -eq 0 ] && echo "check_layers: every include points down a layer"
exit "$status"
