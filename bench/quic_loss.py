"""HTTP/3 downloads over a simulated lossy link: velk <-> velk beside
aioquic <-> aioquic, driven through the same link and the same clock.

Run with ``.venv/bin/python bench/quic_loss.py`` (``--quick`` for a short
functional run). The link: 10 ms one way (20 ms round trip), random loss of
0%, 1% or 5% of the datagrams entering it (both directions, seeded), in two
variants: without a bandwidth limit, and with a 10 MB/s bottleneck each way
behind a 64 KiB drop-tail queue. The clock is simulated: each step jumps to
the next arrival or the next timer either endpoint asks for (velk's
next_timeout, aioquic's get_timer), so the figures are simulated seconds,
independent of this machine's speed. Both stacks run with their default
settings (``--velk-window`` gives velk's client fixed flow-control windows
instead).

First, for each stack, the bytes the server sent in each 20 ms round trip
of the transfer on the ideal path (no loss, no bandwidth limit): slow start
shows as a doubling from one round trip to the next.

A client asks for /big and the server answers with 4 MiB (``--body``). For
each link variant, stack and loss rate: the simulated completion time, the datagrams the link
dropped (random loss and queue overflow), and the bytes the server put on
the wire beyond what the same stack needs on an ideal path (no loss, no
queue limit): retransmissions and the packets that carried them. "received
twice" counts the STREAM bytes that reached the client when it already had
them (velk's own count; aioquic's from its client's log of received
frames): a retransmission of data that had not been lost shows there. For
velk, also the packets the server declared lost and how many of those were
acknowledged afterwards (spurious losses). Several seeds per loss rate;
medians.
"""

from __future__ import annotations

import argparse
import bisect
import hashlib
import heapq
import random
import statistics
import sys
from dataclasses import dataclass, field
from typing import Any

import velk
from http3 import make_identity  # bench/http3.py, beside this script

ONE_WAY = 0.010
RATE = 10e6  # bytes per second
QUEUE = 64 << 10
BODY = 4 << 20


# ---- the link ------------------------------------------------------------------------------


@dataclass
class Direction:
    """One direction: random loss, then a drop-tail queue in front of a
    bottleneck of RATE bytes/s, then the propagation delay."""
    loss: float
    rng: random.Random
    limited: bool = True
    busy_until: float = 0.0
    sent: int = 0
    sent_bytes: int = 0
    dropped: int = 0
    delivered_bytes: int = 0

    def admit(self, now: float, size: int) -> float | None:
        """The arrival time of a datagram entering at `now`, or None if dropped."""
        self.sent += 1
        self.sent_bytes += size
        if self.loss and self.rng.random() < self.loss:
            self.dropped += 1
            return None
        if not self.limited:
            return now + ONE_WAY
        queued = max(0.0, self.busy_until - now) * RATE
        if queued + size > QUEUE:
            self.dropped += 1
            return None
        self.busy_until = max(self.busy_until, now) + size / RATE
        return self.busy_until + ONE_WAY


class RangeSet:
    """Disjoint half-open byte ranges, sorted."""

    def __init__(self) -> None:
        self.starts: list[int] = []
        self.ends: list[int] = []

    def add(self, lo: int, hi: int) -> int:
        """Adds [lo, hi); returns how many of its bytes were held already."""
        if hi <= lo:
            return 0
        i = bisect.bisect_right(self.ends, lo - 1)  # first range ending at or after lo
        j = i
        overlap = 0
        new_lo, new_hi = lo, hi
        while j < len(self.starts) and self.starts[j] <= hi:
            overlap += max(0, min(hi, self.ends[j]) - max(lo, self.starts[j]))
            new_lo, new_hi = min(new_lo, self.starts[j]), max(new_hi, self.ends[j])
            j += 1
        self.starts[i:j] = [new_lo]
        self.ends[i:j] = [new_hi]
        return overlap


# ---- the endpoints ----------------------------------------------------------------------------


class VelkPair:
    def __init__(self, der: bytes, scalar: bytes, body: bytes, window: int | None) -> None:
        # Default settings, or fixed flow-control windows for the client.
        params = None if window is None else {
            "initial_max_data": window,
            "initial_max_stream_data_bidi_local": window,
            "initial_max_stream_data_bidi_remote": window,
            "initial_max_stream_data_uni": window}
        self.client = velk.H3Connection(
            velk.CLIENT, server_name=b"localhost", server_certificate=der,
            transport_params=params)
        self.server = velk.H3Connection(
            velk.SERVER, credentials={"private_key_scalar": scalar, "certificate": der})
        self.body = body
        self.received = 0
        self.digest = hashlib.sha256()
        self.done = False
        stream = self.client.send_request(b"GET", b"/big", b"HTTP/3",
                                          [(b"host", b"localhost")])
        stream.end_message()

    @staticmethod
    def us(t: float) -> int:
        return int(round(t * 1e6))

    def timer(self, side: int) -> float | None:
        conn = (self.client, self.server)[side]
        due = conn.next_timeout()
        return None if due is None else due / 1e6

    def fire(self, side: int, now: float) -> None:
        conn = (self.client, self.server)[side]
        conn.handle_timeout(self.us(now))
        self._events(side)

    def receive(self, side: int, data: bytes, now: float) -> None:
        conn = (self.client, self.server)[side]
        conn.receive_datagram(data, self.us(now))
        self._events(side)

    def outgoing(self, side: int, now: float) -> list[bytes]:
        return (self.client, self.server)[side].data_to_send()

    def received_twice(self) -> int:
        """STREAM bytes the client received more than once."""
        return self.client._recovery_stats()["stream_bytes_received_twice"]

    def spurious(self) -> tuple[int, int]:
        """Packets the server declared lost, and those of them acknowledged
        later (declared lost although they had arrived)."""
        st = self.server._recovery_stats()
        return st["packets_lost"], st["spurious_losses"]

    def _events(self, side: int) -> None:
        conn = (self.client, self.server)[side]
        while (ev := conn.next_event()) is not velk.NEED_DATA:
            if ev is velk.CONNECTION_CLOSED:
                return
            if side == 1 and isinstance(ev, velk.EndOfMessage):
                stream = conn.stream(ev.stream_id)
                stream.send_response(200, [(b"content-length", str(len(self.body)).encode())])
                stream.send_data(self.body)
                stream.end_message()
            elif side == 0 and isinstance(ev, velk.Data):
                conn.consume_data(ev.stream_id, len(ev.data))
                self.received += len(ev.data)
                self.digest.update(ev.data)
            elif side == 0 and isinstance(ev, velk.EndOfMessage):
                self.done = True


class AioquicPair:
    def __init__(self, key: Any, der: bytes, body: bytes) -> None:
        import ssl

        from aioquic.h3.connection import H3_ALPN, H3Connection
        from aioquic.quic.configuration import QuicConfiguration
        from aioquic.quic.connection import QuicConnection
        from cryptography import x509

        self.addr = ("127.0.0.1", 4433)
        server_config = QuicConfiguration(is_client=False, alpn_protocols=H3_ALPN)
        server_config.certificate = x509.load_der_x509_certificate(der)
        server_config.private_key = key
        from aioquic.quic.logger import QuicLogger
        client_config = QuicConfiguration(is_client=True, alpn_protocols=H3_ALPN,
                                          server_name="localhost", verify_mode=ssl.CERT_NONE)
        # The client's log lists every STREAM frame it received: what
        # arrived twice is counted from it.
        self.logger = QuicLogger()
        client_config.quic_logger = self.logger
        self.client = QuicConnection(configuration=client_config)
        self.server_config = server_config
        self.server: Any = None
        self.h3_client = H3Connection(self.client)
        self.h3_server: Any = None
        self.H3Connection = H3Connection
        self.QuicConnection = QuicConnection
        self.body = body
        self.received = 0
        self.digest = hashlib.sha256()
        self.done = False
        self.client.connect(self.addr, now=0.0)
        sid = self.client.get_next_available_stream_id()
        self.h3_client.send_headers(sid, [(b":method", b"GET"), (b":scheme", b"https"),
                                          (b":authority", b"localhost"), (b":path", b"/big")],
                                    end_stream=True)

    def _conn(self, side: int) -> Any:
        return (self.client, self.server)[side]

    def received_twice(self) -> int:
        """STREAM bytes the client received more than once."""
        held: dict[int, RangeSet] = {}
        twice = 0
        for trace in self.logger.to_dict()["traces"]:
            for event in trace["events"]:
                if not event["name"].endswith("packet_received"):
                    continue
                for f in event["data"].get("frames", ()):
                    if f.get("frame_type") == "stream":
                        ranges = held.setdefault(f["stream_id"], RangeSet())
                        twice += ranges.add(f["offset"], f["offset"] + f["raw"]["length"])
        return twice

    def timer(self, side: int) -> float | None:
        conn = self._conn(side)
        return None if conn is None else conn.get_timer()

    def fire(self, side: int, now: float) -> None:
        self._conn(side).handle_timer(now=now)
        self._events(side)

    def receive(self, side: int, data: bytes, now: float) -> None:
        if side == 1 and self.server is None:
            from aioquic.buffer import Buffer
            from aioquic.quic.packet import pull_quic_header

            header = pull_quic_header(Buffer(data=data), host_cid_length=8)
            self.server = self.QuicConnection(
                configuration=self.server_config,
                original_destination_connection_id=header.destination_cid)
            self.h3_server = self.H3Connection(self.server)
        self._conn(side).receive_datagram(data, self.addr, now=now)
        self._events(side)

    def outgoing(self, side: int, now: float) -> list[bytes]:
        conn = self._conn(side)
        return [] if conn is None else [d for d, _ in conn.datagrams_to_send(now=now)]

    def _events(self, side: int) -> None:
        from aioquic.h3.events import DataReceived, HeadersReceived

        conn = self._conn(side)
        h3 = (self.h3_client, self.h3_server)[side]
        while (ev := conn.next_event()) is not None:
            for hev in h3.handle_event(ev):
                if side == 1 and isinstance(hev, HeadersReceived) and hev.stream_ended:
                    h3.send_headers(hev.stream_id, [
                        (b":status", b"200"),
                        (b"content-length", str(len(self.body)).encode())])
                    h3.send_data(hev.stream_id, self.body, end_stream=True)
                elif side == 0 and isinstance(hev, DataReceived):
                    self.received += len(hev.data)
                    self.digest.update(hev.data)
                    if hev.stream_ended:
                        self.done = True


# ---- one run -----------------------------------------------------------------------------------


@dataclass
class Run:
    time: float = 0.0
    dropped: int = 0
    server_bytes: int = 0
    delivered_bytes: int = 0
    ok: bool = False
    extra: dict = field(default_factory=dict)
    per_rtt: list[int] = field(default_factory=list)  # server bytes sent per round trip


def simulate(pair: Any, loss: float, seed: int, limited: bool, body: bytes,
             max_time: float = 600.0) -> Run:
    dirs = [Direction(loss, random.Random(seed * 2 + 1), limited),   # client -> server
            Direction(loss, random.Random(seed * 2 + 2), limited)]   # server -> client
    heap: list[tuple[float, int, int, bytes]] = []
    order = 0
    now = 0.0
    stalled = False

    per_rtt: list[int] = []
    first_big: float | None = None

    def send(side: int) -> None:
        nonlocal order, first_big
        for d in pair.outgoing(side, now):
            if side == 1 and len(d) >= 1000:
                # Round trips counted from the server's first full-sized
                # datagram after the handshake's (which ends within 2 RTTs).
                if first_big is None and now >= 2 * ONE_WAY:
                    first_big = now
                if first_big is not None:
                    k = int((now - first_big) / (2 * ONE_WAY) + 1e-9)
                    per_rtt.extend([0] * (k + 1 - len(per_rtt)))
                    per_rtt[k] += len(d)
            at = dirs[side].admit(now, len(d))
            if at is not None:
                heapq.heappush(heap, (at, order, 1 - side, d))
                order += 1

    send(0)
    steps = 0
    while not pair.done and now < max_time and steps < 5_000_000:
        steps += 1
        candidates = [heap[0][0]] if heap else []
        for side in (0, 1):
            t = pair.timer(side)
            if t is not None:
                candidates.append(t)
        if not candidates:
            break
        nxt = min(candidates)
        # A timer that stays due without anything happening would stop the
        # clock; real time moves on (10 µs).
        now = nxt if nxt > now else (now + 1e-5 if stalled else now)
        moved = order
        while heap and heap[0][0] <= now:
            _, _, to, d = heapq.heappop(heap)
            dirs[1 - to].delivered_bytes += len(d)
            pair.receive(to, d, now)
            moved -= 1
        for side in (0, 1):
            t = pair.timer(side)
            if t is not None and t <= now:
                pair.fire(side, now)
        send(0)
        send(1)
        stalled = moved == order
    r = Run(time=now, dropped=dirs[0].dropped + dirs[1].dropped,
            server_bytes=dirs[1].sent_bytes, delivered_bytes=dirs[1].delivered_bytes)
    r.ok = pair.done and pair.received == len(body) and \
        pair.digest.digest() == hashlib.sha256(body).digest()
    r.per_rtt = per_rtt
    r.extra["twice"] = pair.received_twice()
    if hasattr(pair, "spurious"):
        r.extra["lost"], r.extra["spurious"] = pair.spurious()
    return r


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a short functional run")
    parser.add_argument("--body", type=int, default=BODY >> 20, help="MiB downloaded")
    parser.add_argument("--seeds", type=int, default=3, help="seeds per loss rate")
    parser.add_argument("--velk-window", type=int, default=None,
                        help="fixed flow-control windows (bytes) for velk's client")
    parser.add_argument("--link", choices=("both", "unlimited", "limited"), default="both")
    args = parser.parse_args()
    size = 256 << 10 if args.quick else args.body << 20
    seeds = [1] if args.quick else list(range(1, args.seeds + 1))
    rates = [0.0, 0.01] if args.quick else [0.0, 0.01, 0.05]
    links = [False, True] if args.link == "both" else [args.link == "limited"]
    body = hashlib.shake_256(b"velk").digest(size)
    key, der, scalar = make_identity()
    stacks: dict[str, Any] = {"velk": lambda: VelkPair(der, scalar, body, args.velk_window)}
    try:
        import aioquic  # noqa: F401
        stacks["aioquic"] = lambda: AioquicPair(key, der, body)
    except ImportError:
        print("aioquic is not installed: velk alone")
    ideal = {}
    for name, make in stacks.items():
        r = simulate(make(), 0.0, 0, False, body)
        if not r.ok:
            raise SystemExit(f"{name}: the ideal-path transfer failed")
        ideal[name] = r
    print(f"quic_loss: {size >> 20 if size >= 1 << 20 else size >> 10}"
          f"{' MiB' if size >= 1 << 20 else ' KiB'} over a simulated link "
          f"(RTT {2 * ONE_WAY * 1e3:.0f} ms), median of {len(seeds)} seed(s)")
    print("  KB sent per round trip, ideal path:")
    for name, r in ideal.items():
        print(f"    {name:<8} " + " ".join(f"{b / 1e3:.1f}" for b in r.per_rtt[:12]))
    for limited in links:
        label = (f"{RATE / 1e6:.0f} MB/s, {QUEUE >> 10} KiB queue" if limited
                 else "no bandwidth limit")
        print(f"  link: {label}")
        print(f"  {'loss':>5} {'stack':<8} {'time s':>8} {'dropped':>8} {'resent B':>10} "
              f"{'received twice B':>17} {'declared lost':>14} {'spurious':>9}")
        table: dict[tuple[float, str], Run] = {}
        for loss in rates:
            for name, make in stacks.items():
                runs = [simulate(make(), loss, seed, limited, body) for seed in seeds]
                if not all(r.ok for r in runs):
                    raise SystemExit(f"{name} at {loss:.0%}: a transfer did not complete intact")
                med = Run(time=statistics.median(r.time for r in runs),
                          dropped=int(statistics.median(r.dropped for r in runs)),
                          server_bytes=int(statistics.median(r.server_bytes for r in runs)),
                          delivered_bytes=int(statistics.median(r.delivered_bytes for r in runs)),
                          ok=True)
                for k in runs[0].extra:
                    med.extra[k] = int(statistics.median(r.extra[k] for r in runs))
                table[(loss, name)] = med
                resent = med.server_bytes - ideal[name].server_bytes
                lost = med.extra.get("lost", "-")
                spurious = med.extra.get("spurious", "-")
                print(f"  {loss:>5.0%} {name:<8} {med.time:>8.3f} {med.dropped:>8} {resent:>10} "
                      f"{med.extra['twice']:>17} {lost:>14} {spurious:>9}")
        if "aioquic" in stacks:
            for loss in rates:
                v, a = table[(loss, "velk")], table[(loss, "aioquic")]
                print(f"  {loss:>5.0%} velk / aioquic completion time: {v.time / a.time:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
