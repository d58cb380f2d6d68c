"""QPACK reference figure: pylsqpack (ls-qpack behind a Python binding) encoding
and decoding the 12-field browser request of bench/qpack.cpp, with a 4096-byte
dynamic table and 16 blocked streams, every section acknowledged at once.
Compare with bench_qpack's "dynamic table" lines from the same run.

Run with ``make bench`` or ``.venv/bin/python bench/qpack.py``.
"""

from __future__ import annotations

import sys

from browser_request import REQUEST_FIELDS
from timing import timeit

try:
    import pylsqpack
except ImportError:  # pragma: no cover
    pylsqpack = None

HEADERS = REQUEST_FIELDS


def main() -> int:
    if pylsqpack is None:
        print("pylsqpack not installed; skipped")
        return 0
    enc = pylsqpack.Encoder()
    dec = pylsqpack.Decoder(4096, 16)
    enc.apply_settings(4096, 16)
    state = {"stream": 0}

    def rounds(n: int) -> None:
        sid = state["stream"]
        for _ in range(n):
            data, block = enc.encode(sid, HEADERS)
            if data:
                dec.feed_encoder(data)
            control, headers = dec.feed_header(sid, block)
            if control:
                enc.feed_decoder(control)
            sid += 4
        state["stream"] = sid

    ns = timeit(rounds, 100000) * 1e9
    print(f"pylsqpack 12-field request, dynamic table, same request  {ns:7.1f} ns/section")
    return 0


if __name__ == "__main__":
    sys.exit(main())
