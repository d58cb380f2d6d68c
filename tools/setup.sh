#!/usr/bin/env bash
# One-time (idempotent) set-up: system packages, the interpreter, the virtual
# environment and the Python packages the build, tests and benchmarks use.
# Quick when everything is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
VENV="$ROOT/.venv"
log() { echo "setup: $*" >&2; }

# Debian packages the build and the tests need.
DEBS=(patchelf libgtest-dev libssl-dev clang clang-format libclang-rt-14-dev curl nghttp2-client nghttp2-server ngtcp2-client ngtcp2-server caddy chromium)
missing=()
for p in "${DEBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "apt-get install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q "${missing[@]}" >&2 || { apt-get update -q >&2; apt-get install -y -q "${missing[@]}" >&2; }
fi

PY=$(bash tools/provision_python.sh)

if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2]==(3,14)' 2>/dev/null; then
  log "creating $VENV with $PY"
  rm -rf "$VENV"
  "$PY" -m venv --without-pip "$VENV"
fi
if ! "$VENV/bin/python" -m pip --version >/dev/null 2>&1; then
  whl=$(ls "$(dirname "$(dirname "$PY")")"/share/python-wheels/pip-*.whl 2>/dev/null | head -n1 || true)
  if [ -n "$whl" ]; then
    "$VENV/bin/python" "$whl/pip" install -q --no-index "$whl" >&2
  else
    "$VENV/bin/python" -m ensurepip >&2
  fi
fi

REQ="$ROOT/tools/requirements-dev.txt"
PEERS="$ROOT/tools/requirements-peers.txt"
STAMP="$VENV/.req-stamp"
# The stamp holds both lists: a package added to either is installed next time.
if [ ! -f "$STAMP" ] || ! cat "$REQ" "$PEERS" | cmp -s - "$STAMP"; then
  log "pip install -r tools/requirements-dev.txt"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$REQ" >&2
  # Peers used by interop tests and benchmarks; under `make test` a missing one fails
  # the tests that need it (tests/python/peers.py), elsewhere it skips them.
  for opt in $(grep -v '^#' "$PEERS"); do
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check "$opt" >&2 || log "warning: could not install $opt"
  done
  cat "$REQ" "$PEERS" > "$STAMP"
fi

# Development install: the build tree and the pure-Python package on sys.path.
site=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
printf '%s\n%s\n' "$ROOT/build/release" "$ROOT/python" > "$site/velk-dev.pth"
echo "$VENV/bin/python"
