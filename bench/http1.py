"""HTTP/1.1 benchmark: velk beside h11 and httptools on the same workloads.

Run with ``make bench`` or ``.venv/bin/python bench/http1.py``. Prints one
table with rates and ratios. Numbers are for this machine only; run several
times and compare like with like.
"""

from __future__ import annotations

import platform
import sys
from typing import Callable

import velk
from machine import cpu_model
from timing import interleaved, timeit

try:
    import h11
except ImportError:  # pragma: no cover
    h11 = None
try:
    import httptools
except ImportError:  # pragma: no cover
    httptools = None

BROWSER_GET = (
    b"GET /assets/app/main.js?v=20261215 HTTP/1.1\r\n"
    b"Host: www.example.com\r\n"
    b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0\r\n"
    b"Accept: */*\r\n"
    b"Accept-Language: en-US,en;q=0.9\r\n"
    b"Accept-Encoding: gzip, deflate, br, zstd\r\n"
    b"Referer: https://www.example.com/products/widgets?page=2\r\n"
    b"Connection: keep-alive\r\n"
    b"Cookie: session=8f14e45fceea167a5a36dedd4bea2543; theme=dark; consent=1\r\n"
    b"Sec-Fetch-Dest: script\r\n"
    b"Sec-Fetch-Mode: no-cors\r\n"
    b"Sec-Fetch-Site: same-origin\r\n"
    b"Cache-Control: no-cache\r\n"
    b"\r\n"
)


# ------------------------------------------------------------ workload 1

def velk_parse(n: int, eager: bool = False) -> None:
    conn = velk.H1Connection(velk.SERVER)
    nxt = conn._next_event_eager_for_benchmark if eager else conn.next_event
    recv, cycle = conn.receive_data, conn.start_next_cycle
    for _ in range(n):
        recv(BROWSER_GET)
        ev = nxt()
        assert ev.end_stream
        cycle()


def h11_parse(n: int) -> None:
    conn = h11.Connection(h11.SERVER)
    resp = h11.Response(status_code=200, headers=[("Content-Length", "0")])
    eom = h11.EndOfMessage()
    for _ in range(n):
        conn.receive_data(BROWSER_GET)
        conn.next_event()
        conn.next_event()
        # h11 only starts a new cycle after a response; the cheapest one.
        conn.send(resp)
        conn.send(eom)
        conn.start_next_cycle()


def httptools_parse(n: int) -> None:
    class Proto:
        __slots__ = ("headers", "url", "done")

        def __init__(self) -> None:
            self.headers: list[tuple[bytes, bytes]] = []
            self.done = False

        def on_url(self, url: bytes) -> None:
            self.url = url

        def on_header(self, name: bytes, value: bytes) -> None:
            self.headers.append((name, value))

        def on_message_complete(self) -> None:
            self.done = True

    proto = Proto()
    parser = httptools.HttpRequestParser(proto)
    for _ in range(n):
        proto.headers = []
        parser.feed_data(BROWSER_GET)
        assert proto.done


# ------------------------------------------------------------ workload 2

BODY_CHUNK = 64 * 1024
BODY_TOTAL = 1024 * 1024
CHUNKS = [bytes([65 + i]) * BODY_CHUNK for i in range(BODY_TOTAL // BODY_CHUNK)]
POST_HEAD = b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % BODY_TOTAL


def velk_body(n: int) -> None:
    conn = velk.H1Connection(velk.SERVER)
    for _ in range(n):
        conn.receive_data(POST_HEAD)
        conn.next_event()
        for chunk in CHUNKS:
            conn.receive_data(chunk)
            ev = conn.next_event()
            assert ev.data is chunk
        conn.next_event()
        conn.start_next_cycle()


def h11_body(n: int) -> None:
    conn = h11.Connection(h11.SERVER)
    resp = h11.Response(status_code=200, headers=[("Content-Length", "0")])
    for _ in range(n):
        conn.receive_data(POST_HEAD)
        conn.next_event()
        for chunk in CHUNKS:
            conn.receive_data(chunk)
            conn.next_event()
        conn.next_event()
        conn.send(resp)
        conn.send(h11.EndOfMessage())
        conn.start_next_cycle()


# ------------------------------------------------------------ workload 3

RESP_FIELDS = [(b"Content-Type", b"text/html; charset=utf-8"), (b"Content-Length", b"1024"),
               (b"Cache-Control", b"max-age=60"), (b"Server", b"velk"),
               (b"Date", b"Tue, 15 Dec 2026 03:00:00 GMT")]
RESP_BODY = b"x" * 1024
TINY_GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def velk_serialize(n: int) -> None:
    conn = velk.H1Connection(velk.SERVER)
    for _ in range(n):
        conn.send_response(200, RESP_FIELDS)
        conn.send_data(RESP_BODY)
        conn.end_message()
        conn.data_to_send()


def velk_serve(n: int) -> None:
    conn = velk.H1Connection(velk.SERVER)
    for _ in range(n):
        conn.receive_data(TINY_GET)
        conn.next_event()
        conn.send_response(200, RESP_FIELDS)
        conn.send_data(RESP_BODY)
        conn.end_message()
        conn.data_to_send()
        conn.start_next_cycle()


def h11_serve(n: int) -> None:
    conn = h11.Connection(h11.SERVER)
    fields = [(k.decode(), v.decode()) for k, v in RESP_FIELDS]
    for _ in range(n):
        conn.receive_data(TINY_GET)
        conn.next_event()
        conn.next_event()
        conn.send(h11.Response(status_code=200, headers=fields))
        conn.send(h11.Data(data=RESP_BODY))
        conn.send(h11.EndOfMessage())
        conn.start_next_cycle()


def main() -> int:
    print(f"machine: {platform.machine()}, {cpu_model()}; "
          f"python {sys.version.split()[0]} ({sys._git[0] if hasattr(sys, '_git') else ''})")
    print(f"velk {getattr(velk, '__version__', 'dev')}, h11 {getattr(h11, '__version__', '-')}, "
          f"httptools {getattr(httptools, '__version__', '-')}")
    rows = []
    # Workload 1 runs its contenders in turns, a few rounds, keeping each
    # one's best: a burst of load from other tenants then spoils one round,
    # not one contender's only measurement.
    cases: dict[str, tuple[Callable[[int], object], int]] = {
        "v": (velk_parse, 200_000),
        "ve": (lambda n: velk_parse(n, eager=True), 200_000),
    }
    if httptools:
        cases["ht"] = (httptools_parse, 100_000)
    if h11:
        cases["hv"] = (h11_parse, 10_000)
    best = interleaved(cases)
    v, ve = best["v"], best["ve"]
    rows.append(("1. parse browser GET, velk (lazy headers)", 1 / v, "req/s"))
    rows.append(("1. parse browser GET, velk (eager list)", 1 / ve, "req/s"))
    if httptools:
        ht = best["ht"]
        rows.append(("1. parse browser GET, httptools", 1 / ht, "req/s"))
    if h11:
        hv = best["hv"]
        rows.append(("1. parse browser GET, h11 (+ minimal reply)", 1 / hv, "req/s"))
    vb = timeit(velk_body, 200, repeat=3)
    rows.append(("2. 1 MiB body in 64 KiB pieces, velk", BODY_TOTAL / vb / 1e6, "MB/s"))
    if h11:
        hb = timeit(h11_body, 50, repeat=3)
        rows.append(("2. 1 MiB body in 64 KiB pieces, h11", BODY_TOTAL / hb / 1e6, "MB/s"))
    vs = timeit(velk_serialize, 200_000)
    rows.append(("3. response head 5 fields + 1 KiB, velk", 1 / vs, "resp/s"))
    vv = timeit(velk_serve, 100_000)
    rows.append(("3'. tiny GET + that response, velk", 1 / vv, "resp/s"))
    if h11:
        hs = timeit(h11_serve, 10_000)
        rows.append(("3'. tiny GET + that response, h11", 1 / hs, "resp/s"))
    width = max(len(r[0]) for r in rows)
    for name, rate, unit in rows:
        print(f"{name:<{width}}  {rate:>14,.0f} {unit}")
    print()
    if httptools:
        print(f"ratio 1 velk/httptools: {ht / v:6.1f}x")
    if h11:
        print(f"ratio 1 velk/h11:       {hv / v:6.1f}x")
        print(f"ratio 2 velk/h11:       {hb / vb:6.1f}x  (zero-copy: Data.data is the received object)")
        print(f"ratio 3 velk/h11:       {hs / vv:6.1f}x  (tiny GET + response; pure serialization "
              f"{hs / vs:.1f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
