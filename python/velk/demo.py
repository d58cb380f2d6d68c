"""A self-contained loopback demonstration of what velk can do so far.

Run with ``python -m velk.demo``; exits 0 when every step behaved.
"""

from __future__ import annotations

import sys

import _velk
import velk


def show_module() -> None:
    print(f"_velk loaded from {_velk.__file__}")
    print(f"  roles: SERVER={velk.SERVER} CLIENT={velk.CLIENT}; "
          f"protocols: HTTP1={velk.HTTP1} HTTP2={velk.HTTP2} HTTP3={velk.HTTP3}")
    conn = velk.Connection(velk.SERVER)
    print(f"  velk.Connection(velk.SERVER) -> {type(conn).__name__}")
    ev = conn.next_event()
    assert ev is velk.NEED_DATA
    print(f"  a fresh connection's first event is NEED_DATA: {ev is velk.NEED_DATA}")


def demo_http1() -> bool:
    if not hasattr(velk.H1Connection, "receive_data"):
        print("HTTP/1.1: engine not built yet")
        return True
    import importlib

    http1_demo = importlib.import_module("velk.examples.http1_demo")
    return bool(http1_demo.run())


def demo_http2() -> bool:
    if not hasattr(velk.H2Connection, "receive_data"):
        print("HTTP/2: engine not built yet")
        return True
    import importlib

    http2_demo = importlib.import_module("velk.examples.http2_demo")
    return bool(http2_demo.run())


def main() -> int:
    show_module()
    ok = demo_http1()
    ok = demo_http2() and ok
    print("demo: ok" if ok else "demo: FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
