#!/usr/bin/env bash
# Instructions per section of bench_qpack's cases, counted with callgrind
# (repeatable where wall-clock figures are not): for each case, the
# difference between a run of N sections and a run of none, divided by the
# sections run (bench timing adds a tenth for warm-up).
# Usage: tools/profile_qpack.sh BUILD [N]   (BUILD holds bench_qpack; N 2000)
set -euo pipefail
build=$1
n=${2:-2000}
refs() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$build/bench_qpack" "$1" "$2" 2>&1 |
    awk '/refs:/ {gsub(",", "", $NF); print $NF}'
}
for c in hpack static dynamic-same dynamic-new-path; do
  base=$(refs 0 "$c")
  full=$(refs "$n" "$c")
  printf '%-18s %8d instructions/section\n' "$c" $(( (full - base) / (n + n / 10) ))
done
