#!/usr/bin/env bash
# Where the time of HTTP/1.1 workload 1 (bench/http1.py: parse a browser GET
# through the public API) goes: builds the extension with symbols in
# build/prof, then
#   - counts instructions per request with callgrind (when valgrind is there),
#     as the difference between a run of N requests and a run of none;
#   - samples it with `perf record -e cpu-clock` (a software clock, so it works
#     on machines without hardware counters) and prints the top symbols.
# Usage: tools/profile_http1.sh [requests]   (default 2000000 for perf)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=$root/.venv/bin/python
build=$root/build/prof
n=${1:-2000000}

"$root/.venv/bin/cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
  -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g >/dev/null
"$root/.venv/bin/cmake" --build "$build" --target _velk -j 2 >/dev/null

run='import sys; sys.path.insert(0, sys.argv[1]); import http1; http1.velk_parse(int(sys.argv[2]))'

if command -v valgrind >/dev/null; then
  refs() {
    PYTHONPATH=$build valgrind --tool=callgrind --callgrind-out-file=/dev/null \
      "$py" -c "$run" "$root/bench" "$1" 2>&1 | awk '/refs:/ {gsub(",", "", $NF); print $NF}'
  }
  base=$(refs 0)
  full=$(refs 20000)
  echo "instructions per request (callgrind): $(( (full - base) / 20000 ))"
fi

if command -v perf >/dev/null; then
  data=$(mktemp)
  PYTHONPATH=$build perf record -q -e cpu-clock -F 20000 -o "$data" \
    "$py" -c "$run" "$root/bench" "$n" 2>/dev/null
  perf report -i "$data" --no-children --sort dso,symbol --stdio 2>/dev/null |
    grep -v '^#' | grep '%' | head -25
  rm -f "$data"
else
  echo "perf not found (Debian: linux-perf)"
fi
