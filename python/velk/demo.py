"""A self-contained loopback demonstration of what velk can do so far.

Run with ``python -m velk.demo``; exits 0 when every step behaved.
"""

from __future__ import annotations

import sys

import _velk
import velk
from velk.examples import asgi_demo, http1_demo, http2_demo, http3_demo


def show_module() -> None:
    print(f"_velk loaded from {_velk.__file__}")
    print(f"  roles: SERVER={velk.SERVER} CLIENT={velk.CLIENT}; "
          f"protocols: HTTP1={velk.HTTP1} HTTP2={velk.HTTP2} HTTP3={velk.HTTP3}")
    conn = velk.Connection(velk.SERVER)
    print(f"  velk.Connection(velk.SERVER) -> {type(conn).__name__}")
    ev = conn.next_event()
    assert ev is velk.NEED_DATA
    print(f"  a fresh connection's first event is NEED_DATA: {ev is velk.NEED_DATA}")


def main() -> int:
    show_module()
    ok = http1_demo.run()
    ok = http2_demo.run() and ok
    ok = http3_demo.run() and ok
    ok = asgi_demo.run() and ok
    print("demo: ok" if ok else "demo: FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
