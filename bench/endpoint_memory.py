"""Memory of QuicEndpoint: resident memory per idle connection, and under an
Initial flood.

Run with ``.venv/bin/python bench/endpoint_memory.py [--connections N]
[--junk N] [--first-flights N] [--quick]``. Everything happens in memory, in
this process, with fake addresses:

- idle connections: N velk clients complete their handshakes with one server
  endpoint and make one request each. The clients are then dropped, so that
  what stays is the server's connection records; the resident set size
  (/proc/self/statm, after malloc_trim) is read with them and after the
  endpoint is dropped too: the difference per connection is the server's
  cost of an idle connection (engine, TLS state, buffers, the endpoint's
  record and routes).
- flood: junk Initials with distinct connection IDs from distinct ports
  (they authenticate nothing), then real first flights from distinct ports
  beyond the handshake cap (they get Retries): the resident set size and
  the number of connection records before and after.

Numbers are for this machine only.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import velk  # noqa: E402
from velk import QuicEndpoint, pack_address  # noqa: E402

from http3 import make_identity  # noqa: E402

SERVER = pack_address(("10.0.0.1", 443))
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss() -> int:
    """Resident bytes after giving freed memory back to the system."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def address(i: int) -> bytes:
    return pack_address((f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}", 1024 + i % 60000))


def run_pair(endpoint: QuicEndpoint, client: velk.H3Connection, addr: bytes, now: int) -> int:
    """Moves datagrams between `client` and the endpoint until both are quiet."""
    for _ in range(200):
        moved = False
        for d in client.data_to_send():
            moved = True
            conn = endpoint.receive_datagram(d, addr, now)
            if conn is not None:
                while conn.next_event() is not velk.NEED_DATA:
                    pass
        for d, to in endpoint.datagrams_to_send():
            moved = True
            if to == addr:
                client.receive_datagram(d, now, SERVER)
        while (ev := client.next_event()) is not velk.NEED_DATA:
            if ev is velk.CONNECTION_CLOSED:
                break
        if not moved:
            return now
        now += 100
    raise AssertionError("the exchange did not settle")


def idle_connections(n: int, der: bytes, credentials: dict[str, bytes]) -> dict[str, float]:
    base = rss()
    endpoint = QuicEndpoint({"credentials": credentials})
    now = 1_000_000
    clients = []
    start = time.perf_counter()
    for i in range(n):
        c = velk.H3Connection(velk.CLIENT, server_name=b"localhost", server_certificate=der)
        now = run_pair(endpoint, c, address(i), now)
        c.send_request(b"GET", b"/", b"HTTP/3", [(b"host", b"localhost")]).end_message()
        now = run_pair(endpoint, c, address(i), now)
        clients.append(c)
    elapsed = time.perf_counter() - start
    assert len(endpoint) == n and endpoint.handshakes_in_progress == 0
    both = rss()
    clients.clear()
    server_only = rss()
    del endpoint
    after = rss()
    return {"connections": n, "setup_s": elapsed,
            "both_sides_per_connection": (both - base) / n,
            "server_per_connection": (server_only - after) / n}


def junk_initial(i: int) -> bytes:
    dcid = i.to_bytes(8, "big")
    head = b"\xc3\x00\x00\x00\x01\x08" + dcid + b"\x08" + b"s" * 8 + b"\x00"
    body = os.urandom(1200 - len(head) - 2)
    return head + (0x4000 | len(body)).to_bytes(2, "big") + body


def flood(junk: int, first_flights: int, der: bytes, credentials: dict[str, bytes]
          ) -> dict[str, float]:
    endpoint = QuicEndpoint({"credentials": credentials}, max_handshakes=256)
    now = 1_000_000
    base = rss()
    start = time.perf_counter()
    for i in range(junk):
        endpoint.receive_datagram(junk_initial(i), address(i), now)
        endpoint.datagrams_to_send()
    junk_s = time.perf_counter() - start
    after_junk = rss()
    records_after_junk = len(endpoint)
    start = time.perf_counter()
    for i in range(first_flights):
        c = velk.H3Connection(velk.CLIENT, server_name=b"localhost", server_certificate=der)
        for d in c.data_to_send():
            endpoint.receive_datagram(d, address(junk + i), now)
        endpoint.datagrams_to_send()
        now += 10
    flights_s = time.perf_counter() - start
    after_flights = rss()
    return {"junk": junk, "junk_per_s": junk / junk_s, "records_after_junk": records_after_junk,
            "rss_growth_junk": after_junk - base, "first_flights": first_flights,
            "first_flights_per_s": first_flights / flights_s, "records": len(endpoint),
            "retries": endpoint.stats.retries, "rss_growth_total": after_flights - base}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--junk", type=int, default=100_000)
    parser.add_argument("--first-flights", type=int, default=2000)
    parser.add_argument("--quick", action="store_true", help="tiny sizes")
    args = parser.parse_args()
    if args.quick:
        args.connections, args.junk, args.first_flights = 20, 500, 300
    _, der, scalar = make_identity()
    credentials = {"certificate": der, "private_key_scalar": scalar}
    idle = idle_connections(args.connections, der, credentials)
    print(f"idle connections: {idle['connections']} (set up in {idle['setup_s']:.1f} s)")
    print(f"  server side, per connection: {idle['server_per_connection'] / 1024:.1f} KiB RSS")
    print(f"  both sides, per connection:  {idle['both_sides_per_connection'] / 1024:.1f} KiB RSS")
    f = flood(args.junk, args.first_flights, der, credentials)
    print(f"flood: {f['junk']} junk Initials ({f['junk_per_s']:.0f}/s): "
          f"{f['records_after_junk']} connection records, "
          f"RSS +{f['rss_growth_junk'] / 1024:.0f} KiB")
    print(f"  then {f['first_flights']} real first flights ({f['first_flights_per_s']:.0f}/s): "
          f"{f['records']} connection records (the handshake cap), {f['retries']} Retries, "
          f"RSS +{f['rss_growth_total'] / 1024:.0f} KiB in all")


if __name__ == "__main__":
    main()
