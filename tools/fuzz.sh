#!/usr/bin/env bash
# Run every libFuzzer target in a build folder.
#   tools/fuzz.sh BUILD smoke RUNS   - a short run of each target (part of make test)
#   tools/fuzz.sh BUILD long SECONDS - a longer run of each target
set -euo pipefail
build=$1 mode=$2 amount=$3
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$build"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi
mkdir -p "$root/fuzz/artifacts"
for t in "${targets[@]}"; do
  name=$(basename "$t"); name=${name#fuzz_}
  seeds="$root/fuzz/corpus/$name"
  work=$(mktemp -d)
  args=(-artifact_prefix="$root/fuzz/artifacts/$name-" -max_len=4096 -print_final_stats=0)
  if [ "$mode" = smoke ]; then args+=(-runs="$amount"); else args+=(-max_total_time="$amount"); fi
  dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzz: $name ($mode $amount)"
  "$t" "${args[@]}" "${dirs[@]}" >"$work/log" 2>&1 || { tail -50 "$work/log"; rm -rf "$work"; exit 1; }
  rm -rf "$work"
done
echo "fuzz: all targets passed"
