"""QPACK reference figure: pylsqpack (ls-qpack behind a Python binding) encoding
and decoding the 12-field browser request of bench/qpack.cpp, with a 4096-byte
dynamic table and 16 blocked streams, every section acknowledged at once.
Compare with bench_qpack's "dynamic table" lines from the same run.

Run with ``make bench`` or ``.venv/bin/python bench/qpack.py``.
"""

from __future__ import annotations

import sys

from timing import timeit

try:
    import pylsqpack
except ImportError:  # pragma: no cover
    pylsqpack = None

HEADERS = [
    (b":method", b"GET"),
    (b":scheme", b"https"),
    (b":authority", b"www.example.com"),
    (b":path", b"/static/js/app.3f9a1c.js?v=20240101"),
    (b"user-agent", b"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"),
    (b"accept", b"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
    (b"accept-language", b"en-US,en;q=0.5"),
    (b"accept-encoding", b"gzip, deflate, br, zstd"),
    (b"referer", b"https://www.example.com/index.html"),
    (b"cookie", b"session=8a7f6e5d4c3b2a190817; theme=dark; consent=yes"),
    (b"sec-fetch-mode", b"no-cors"),
    (b"priority", b"u=1"),
]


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
