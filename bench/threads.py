"""Thread scaling: independent connections on one thread, then on two.

Run with ``.venv/bin/python bench/threads.py`` (or a free-threaded
interpreter with the module on its path). Each workload runs the same number
of iterations per thread, on one thread and on N threads at once (default
2), each thread with its own connections and its own data; the figure is
total iterations per second, best of five rounds (each round runs one
thread, then N), and the scaling ratio is N-thread throughput over
one-thread throughput. On the regular build the
GIL keeps the ratio near 1; on the free-threaded build it shows how well
calls on different connections run in parallel. The pure-Python loop is the
machine's ceiling. ``--quick`` runs every workload briefly as a functional
check (the figures then mean nothing).
"""

from __future__ import annotations

import argparse
import sys
import threading
import time
from typing import Callable

import velk
from http2 import velk_pairs

REQUEST = (b"GET /index.html?x=1 HTTP/1.1\r\nHost: www.example.com\r\n"
           b"User-Agent: bench\r\nAccept: */*\r\n\r\n")
RESPONSE_FIELDS = [(b"Content-Type", b"text/plain"), (b"Content-Length", b"0")]

# A workload makes one thread's work: given an iteration count it returns a
# callable that does that many iterations with objects of its own.
Workload = Callable[[int], Callable[[], None]]


def python_loop(n: int) -> Callable[[], None]:
    def run() -> None:
        x = 0
        for i in range(n):
            x += i
    return run


def method_call(n: int) -> Callable[[], None]:
    conn = velk.H1Connection(velk.SERVER)

    def run() -> None:
        f = conn.should_close
        for _ in range(n):
            f()
    return run


def h1_cycle(shared: bytes | None) -> Workload:
    def make(n: int) -> Callable[[], None]:
        conn = velk.H1Connection(velk.SERVER)
        # Unless the request object is shared, each thread has its own copy;
        # each has its own response field list (a list every thread locks
        # would be shared data).
        req = shared if shared is not None else bytes(bytearray(REQUEST))
        fields = list(RESPONSE_FIELDS)

        def run() -> None:
            NEED_DATA = velk.NEED_DATA
            Request = velk.Request
            for _ in range(n):
                conn.receive_data(req)
                if type(conn.next_event()) is not Request or conn.next_event() is not NEED_DATA:
                    raise AssertionError("the request was not parsed")
                conn.send_response(200, fields)
                conn.end_message()
                conn.data_to_send()
                conn.start_next_cycle()
        return run
    return make


def h2_pairs(n: int) -> Callable[[], None]:
    # Workload 1 of bench/http2.py: GETs with 10 fields answered with 200 and
    # 1 KiB, in batches, both ends in memory, with fields and body of its own.
    return lambda: velk_pairs(n, own_data=True)


_identity: tuple[object, bytes, bytes] | None = None  # made once, for every thread


def h3_requests(n: int) -> Callable[[], None]:
    # The requests workload of bench/http3.py: GETs answered with 200 and
    # 1 KiB, 50 in flight, over one QUIC connection (handshake done before
    # the clock starts), both ends in memory, with fields and body of its own.
    from http3 import make_identity, velk_requests
    global _identity
    if _identity is None:
        _identity = make_identity()
    _, der, scalar = _identity
    return velk_requests(der, scalar, own_data=True)(n)


def construction(n: int) -> Callable[[], None]:
    def run() -> None:
        ctor, role = velk.H1Connection, velk.SERVER
        for _ in range(n):
            ctor(role)
    return run


WORKLOADS: list[tuple[str, Workload, int]] = [
    ("pure-Python loop (the machine's ceiling)", python_loop, 4_000_000),
    ("a method call (should_close)", method_call, 2_000_000),
    ("HTTP/1.1 server cycle", h1_cycle(None), 200_000),
    ("HTTP/1.1 cycle, one request bytes object shared", h1_cycle(REQUEST), 200_000),
    ("HTTP/2 pairs in memory (own client and server)", h2_pairs, 40_000),
    ("HTTP/3 requests in memory (own client and server)", h3_requests, 20_000),
    ("H1Connection(SERVER) created and dropped", construction, 1_000_000),
]


def run_threads(make: Workload, n: int, threads: int) -> float:
    """Seconds for `threads` threads each doing n iterations at once."""
    runs = [make(n) for _ in range(threads)]
    start = threading.Barrier(threads + 1)
    errors: list[BaseException] = []

    def body(run: Callable[[], None]) -> None:
        start.wait()
        try:
            run()
        except BaseException as e:  # reported by the caller
            errors.append(e)

    ts = [threading.Thread(target=body, args=(r,)) for r in runs]
    for t in ts:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    elapsed = time.perf_counter() - t0
    if errors:
        raise errors[0]
    return elapsed


def measure(make: Workload, n: int, threads: int, repeat: int) -> tuple[float, float]:
    """Best iterations per second on one thread and on `threads` threads,
    over `repeat` rounds that run the two one after the other, so a burst of
    load from elsewhere on the machine touches both figures alike."""
    best_one = best_many = float("inf")
    for _ in range(repeat):
        best_one = min(best_one, run_threads(make, n, 1))
        best_many = min(best_many, run_threads(make, n, threads))
    return n / best_one, n * threads / best_many


def build_name() -> str:
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    kind = "free-threaded" if not gil else "regular (GIL)"
    return f"CPython {sys.version.split()[0]}, {kind} build"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true",
                        help="a brief functional run; the figures mean nothing")
    args = parser.parse_args(argv)
    scale = 0.001 if args.quick else 1.0
    repeat = 1 if args.quick else args.repeat
    print(f"threads: {build_name()}; 1 thread against {args.threads}")
    print(f"{'workload':<52} {'1 thread':>12} {f'{args.threads} threads':>12} {'scaling':>8}")
    for name, make, n in WORKLOADS:
        iters = max(10, int(n * scale))
        one, many = measure(make, iters, args.threads, repeat)
        print(f"{name:<52} {one / 1e6:>10.2f} M/s {many / 1e6:>8.2f} M/s {many / one:>7.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
