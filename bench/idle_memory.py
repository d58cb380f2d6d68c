"""Memory an idle HTTP/3 connection keeps after its handshake.

Creates N (default 10,000) velk server connections in memory, each completing
its handshake with a velk client, and reports the growth of the process's
resident set size per connection. Each role is measured in its own process:
for the server figure every client is dropped as soon as its handshake is
confirmed (its memory is reused by the next one), and the other way round for
the client figure. RSS, not tracemalloc, because the connections live in C++
allocations.

    .venv/bin/python bench/idle_memory.py [-n 10000] [--role server|client]
"""

from __future__ import annotations

import argparse
import gc
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import velk  # noqa: E402
from http3 import make_identity  # noqa: E402


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def drain_events(conn: velk.H3Connection) -> None:
    while conn.next_event() is not velk.NEED_DATA:
        pass


def handshake(der: bytes, credentials: dict[str, bytes]) -> tuple[velk.H3Connection, velk.H3Connection]:
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost", server_certificate=der)
    server = velk.H3Connection(velk.SERVER, credentials=credentials)
    now = 1_000
    for _ in range(20):
        to_server = client.data_to_send()
        for d in to_server:
            server.receive_datagram(d, now)
        drain_events(server)
        to_client = server.data_to_send()
        for d in to_client:
            client.receive_datagram(d, now)
        drain_events(client)
        if not to_server and not to_client:
            break
        now += 1_000
    if client._handshake_state()[1] is not True or server._handshake_state()[1] is not True:
        raise AssertionError("velk handshake did not confirm")
    return client, server


def measure(role: str, n: int) -> float:
    """KiB of RSS per kept connection of `role`."""
    _, der, scalar = make_identity()
    credentials = {"private_key_scalar": scalar, "certificate": der}
    # Warm up allocator arenas and caches with a few pairs first.
    for _ in range(50):
        handshake(der, credentials)
    gc.collect()
    kept: list[velk.H3Connection] = []
    before = rss_kib()
    for _ in range(n):
        client, server = handshake(der, credentials)
        kept.append(server if role == "server" else client)
        del client, server
    gc.collect()
    after = rss_kib()
    return (after - before) / n


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-n", type=int, default=10_000, help="connections kept (default 10,000)")
    ap.add_argument("--role", choices=("server", "client"),
                    help="measure one role in this process (default: both, each in its own)")
    args = ap.parse_args()
    if args.role:
        print(f"{measure(args.role, args.n):.2f}")
        return
    for role in ("server", "client"):
        out = subprocess.run([sys.executable, __file__, "-n", str(args.n), "--role", role],
                             check=True, capture_output=True, text=True).stdout.strip()
        print(f"idle {role} connection after the handshake: {out} KiB RSS "
              f"(over {args.n:,} connections)")


if __name__ == "__main__":
    main()
