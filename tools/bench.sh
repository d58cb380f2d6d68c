#!/usr/bin/env bash
# Run every benchmark: the C++ ones built in BUILD (bench_*), then the Python
# ones in bench/*.py with the project's interpreter.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
for b in "$build"/bench_*; do
  echo "== $(basename "$b")"
  "$b"
done
for s in "$root"/bench/*.py; do
  echo "== $(basename "$s")"
  "$root/.venv/bin/python" "$s"
done
for s in "$root"/tools/bench_*.sh; do
  echo "== $(basename "$s")"
  bash "$s"
done
