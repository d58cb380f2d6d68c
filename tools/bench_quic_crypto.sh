#!/usr/bin/env bash
# Builds and runs the QUIC packet protection benchmark, then compares its
# sealing throughput with raw AES-128-GCM from `openssl speed` at the same
# sizes (target: at least 80%). Both sides report the best of several
# rounds, since the machine may be shared.
# Usage: tools/bench_quic_crypto.sh [seconds per round, default 1] [rounds, default 3]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_CASE="${1:-1}"
ROUNDS="${2:-3}"
VENV="$ROOT/.venv"
CMAKE="$VENV/bin/cmake"
[ -x "$CMAKE" ] || CMAKE=cmake
GEN=()
if [ -x "$VENV/bin/ninja" ]; then GEN=(-G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja"); fi
BUILD="$ROOT/build/bench"

"$CMAKE" -S "$ROOT" -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DVELK_BENCH=ON \
    -DVELK_MODULE=OFF >/dev/null
"$CMAKE" --build "$BUILD" --target bench_quic_crypto -j "${JOBS:-1}" >/dev/null

OUT="$("$BUILD/bench_quic_crypto" "$SECONDS_PER_CASE" "$ROUNDS")"
echo "$OUT"

echo
echo "raw AES-128-GCM (openssl speed -evp aes-128-gcm, $(openssl version | cut -d' ' -f1-2)):"
for bytes in 1200 1350; do
    # The last line reads "AES-128-GCM  <n>k": thousands of bytes per second.
    k=0
    for _ in $(seq "$ROUNDS"); do
        v="$(openssl speed -seconds "$SECONDS_PER_CASE" -evp aes-128-gcm -bytes "$bytes" 2>/dev/null |
            awk '/^AES-128-GCM/ { v = $2 } END { sub(/k$/, "", v); print v }')"
        k="$(awk -v a="$k" -v b="$v" 'BEGIN { print (b > a) ? b : a }')"
    done
    raw_mb="$(awk -v k="$k" 'BEGIN { printf "%.1f", k / 1000 }')"
    for op in seal open; do
        ours="$(echo "$OUT" | awk -v op="$op" -v b="$bytes" '$1 == op && $2 == b { print $4 }')"
        ratio="$(awk -v a="$ours" -v b="$raw_mb" 'BEGIN { printf "%.0f", 100 * a / b }')"
        printf '%-4s %5s bytes: %8s MB/s vs raw %8s MB/s = %4s%%\n' "$op" "$bytes" "$ours" \
            "$raw_mb" "$ratio"
    done
done

echo
echo "against the bare AEAD in the same process and rounds (same load):"
for bytes in 1200 1350; do
    aead="$(echo "$OUT" | awk -v b="$bytes" '$1 == "aead" && $2 == b { print $4 }')"
    for op in seal open; do
        ours="$(echo "$OUT" | awk -v op="$op" -v b="$bytes" '$1 == op && $2 == b { print $4 }')"
        ratio="$(awk -v a="$ours" -v b="$aead" 'BEGIN { printf "%.0f", 100 * a / b }')"
        printf '%-4s %5s bytes: %8s MB/s vs aead %8s MB/s = %4s%%\n' "$op" "$bytes" "$ours" \
            "$aead" "$ratio"
    done
done
