#!/usr/bin/env bash
# Builds the wheel the way `pip install .` does and imports it in isolation
# (nothing from the source tree on sys.path).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py="$root/.venv/bin/python"
rm -rf "$root/build/wheel"
"$py" -m pip wheel -q --no-build-isolation --no-deps -w "$root/build/wheel" "$root"
target=$(mktemp -d)
trap 'rm -rf "$target"' EXIT
"$py" -m pip install -q --no-deps --target "$target" "$root"/build/wheel/velk-*.whl
"$py" -I -c "
import sys
sys.path.insert(0, '$target')
import _velk, velk, velk.results
assert _velk.__file__.startswith('$target'), _velk.__file__
conn = velk.Connection(velk.SERVER)
conn.receive_data(b'GET / HTTP/1.1\r\nHost: x\r\n\r\n')
assert isinstance(conn.next_event(), velk.Request)
print('wheel: ok', _velk.__file__)
"
