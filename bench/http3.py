"""HTTP/3 in memory, velk beside aioquic: handshakes, requests, one large body.

Run with ``make bench`` or ``.venv/bin/python bench/http3.py``. Both ends of
every connection live in this process and hand their datagrams to each other
in memory; the clock advances 100 us (velk) or 1 ms (aioquic) a step. aioquic
is driven as a black box through its QuicConnection and H3Connection.

- handshakes/s: complete handshakes with an ECDSA P-256 certificate, X25519
  and AES-128-GCM until both sides have confirmed, beside the cryptographic
  floor of one handshake (``bench_handshake_floor``).
- requests/s: GET answered with 200 and a 1 KiB body, 50 requests in flight
  on one connection whose server allows 100 bidirectional streams (aioquic
  allows 128 by default).
- MB/s of one 64 MiB response body with 16 MiB flow-control windows on both
  sides, beside the time velk's packet protection alone takes for the same
  datagrams (``bench_packet_floor``): AES-128-GCM sealing and opening plus
  header protection.
- ``--instructions``: velk's instructions per complete handshake, per
  request/response pair and per MiB of body under callgrind (the difference between a small and a larger
  run), with the functions that take them.

The connection set-up is not timed. The C++ floors come from the benchmark
build (``build/bench``, or the directory in VELK_BENCH_BUILD); without it
those lines are left out. They run on the shared libraries this process has
loaded, so that they use the same OpenSSL as velk does here.
``--only handshakes,requests,response`` picks parts (the instruction counts
too); ``--quick`` runs tiny sizes. Numbers are for this machine only; the
contenders take turns over several rounds and each keeps its best.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from typing import Any, Callable

import velk

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_BUILD = os.environ.get("VELK_BENCH_BUILD", os.path.join(ROOT, "build", "bench"))
FLOOR = os.path.join(BENCH_BUILD, "bench_handshake_floor")
PACKET_FLOOR = os.path.join(BENCH_BUILD, "bench_packet_floor")


def make_identity() -> tuple[Any, bytes, bytes]:
    """A self-signed P-256 certificate for "localhost": (key, DER, scalar)."""
    from velk.examples.certs import SelfSigned

    identity = SelfSigned()
    return identity.key, identity.der, identity.scalar


def velk_handshakes(der: bytes, scalar: bytes) -> Callable[[int], None]:
    credentials = {"private_key_scalar": scalar, "certificate": der}

    def run(n: int) -> None:
        for _ in range(n):
            client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                                       server_certificate=der)
            server = velk.H3Connection(velk.SERVER, credentials=credentials)
            now = 1_000
            for _ in range(10):
                to_server = client.data_to_send()
                for d in to_server:
                    server.receive_datagram(d, now)
                to_client = server.data_to_send()
                for d in to_client:
                    client.receive_datagram(d, now)
                if not to_server and not to_client:
                    break
                now += 1_000
            if client._handshake_state()[1] is not True or server._handshake_state()[1] is not True:
                raise AssertionError("velk handshake did not confirm")
    return run


def aioquic_handshakes(key: Any, der: bytes) -> Callable[[int], None] | None:
    try:
        from aioquic.buffer import Buffer
        from aioquic.quic.configuration import QuicConfiguration
        from aioquic.quic.connection import QuicConnection
        from aioquic.quic.events import HandshakeCompleted
        from aioquic.quic.packet import pull_quic_header
        from cryptography import x509
    except ImportError:
        return None
    import ssl

    cert = x509.load_der_x509_certificate(der)
    server_config = QuicConfiguration(is_client=False, alpn_protocols=["h3"])
    server_config.certificate = cert
    server_config.private_key = key
    addr = ("127.0.0.1", 4433)

    def run(n: int) -> None:
        for _ in range(n):
            client_config = QuicConfiguration(is_client=True, alpn_protocols=["h3"],
                                              server_name="localhost",
                                              verify_mode=ssl.CERT_NONE)
            client = QuicConnection(configuration=client_config)
            now = 1.0
            client.connect(addr, now=now)
            server = None
            done = [False, False]
            for _ in range(10):
                to_server = [d for d, _ in client.datagrams_to_send(now=now)]
                for d in to_server:
                    if server is None:
                        header = pull_quic_header(Buffer(data=d), host_cid_length=8)
                        server = QuicConnection(
                            configuration=server_config,
                            original_destination_connection_id=header.destination_cid)
                    server.receive_datagram(d, addr, now=now)
                to_client = [d for d, _ in server.datagrams_to_send(now=now)] if server else []
                for d in to_client:
                    client.receive_datagram(d, addr, now=now)
                for i, conn in enumerate((client, server)):
                    while conn is not None and (ev := conn.next_event()) is not None:
                        if isinstance(ev, HandshakeCompleted):
                            done[i] = True
                if not to_server and not to_client:
                    break
                now += 0.001
            if not all(done):
                raise AssertionError("aioquic handshake did not complete")
    return run


def best_rate(fn: Callable[[int], None], n: int, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn(n)
        best = min(best, time.perf_counter() - t0)
    return n / best


def on_our_libraries(binary: str) -> list[str]:
    """The command that runs a C++ helper on the shared libraries this
    process has loaded, velk's libcrypto above all: an interpreter with its
    own library set (its own libc and OpenSSL) would otherwise have the floor
    measured with a different OpenSSL than velk uses here. Runs the helper
    through this process's dynamic loader with those libraries' directories
    first; plain when they cannot be read."""
    try:
        with open("/proc/self/maps") as f:
            paths = [parts[5] for line in f
                     if len(parts := line.split(maxsplit=5)) == 6 and ".so" in parts[5]]
    except OSError:
        return [binary]
    paths = [p.strip() for p in paths]
    loader = next((p for p in paths if os.path.basename(p).startswith("ld-linux")), None)
    crypto = next((p for p in paths if os.path.basename(p).startswith("libcrypto.so")), None)
    if loader is None or crypto is None:
        return [binary]
    dirs: list[str] = []
    for p in [crypto, *paths]:
        if os.path.dirname(p) not in dirs:
            dirs.append(os.path.dirname(p))
    return [loader, "--library-path", ":".join(dirs), binary]


def floor_us() -> float | None:
    if not os.path.exists(FLOOR):
        return None
    out = subprocess.run([*on_our_libraries(FLOOR), "1000"], capture_output=True, text=True,
                         check=True).stdout
    return float(out.split(":")[1].split()[0])


# ---------------------------------------------------------------------------
# Requests and one large response on one connection

REQUEST_FIELDS = [(b"host", b"localhost")]
AIO_REQUEST = [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"localhost"),
               (b":path", b"/")]
RESPONSE_BODY = bytes(range(256)) * 4  # 1 KiB
IN_FLIGHT = 50
WINDOW = 16 << 20  # flow-control windows of the large response, both sides
PIECE = 1 << 20    # the velk server hands its large body over in pieces of this size


class VelkLink:
    """A velk client and server, handshake done, datagrams handed over in
    memory. Counts datagrams and bytes each way for the packet floor."""

    def __init__(self, der: bytes, scalar: bytes, params: dict[str, int]) -> None:
        credentials = {"private_key_scalar": scalar, "certificate": der}
        client_params = {k: v for k, v in params.items() if k != "initial_max_streams_bidi"}
        self.client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                                        server_certificate=der, transport_params=client_params)
        self.server = velk.H3Connection(velk.SERVER, credentials=credentials,
                                        transport_params=params)
        self.now = 1_000
        self.datagrams = [0, 0]  # to the server, to the client
        self.bytes = [0, 0]
        for _ in range(20):
            if not self.to_server() + self.to_client():
                break
        if self.client._handshake_state()[1] is not True:
            raise AssertionError("velk handshake did not confirm")
        self.datagrams = [0, 0]
        self.bytes = [0, 0]

    def _move(self, src: velk.H3Connection, dst: velk.H3Connection, way: int) -> int:
        out = src.data_to_send()
        now, receive = self.now, dst.receive_datagram
        for d in out:
            receive(d, now)
        self.bytes[way] += sum(map(len, out))
        self.datagrams[way] += len(out)
        self.now += 100
        return len(out)

    def to_server(self) -> int:
        return self._move(self.client, self.server, 0)

    def to_client(self) -> int:
        return self._move(self.server, self.client, 1)

    def fire_timers(self) -> None:
        for conn in (self.client, self.server):
            t = conn.next_timeout()
            if t is not None and t <= self.now:
                conn.handle_timeout(self.now)


def velk_requests(der: bytes, scalar: bytes, counts: list[tuple[int, int]] | None = None,
                  own_data: bool = False) -> Callable[[int], Callable[[], None]]:
    """n GET requests answered with 200 and a 1 KiB body, IN_FLIGHT at a time.
    Appends the datagrams each way (to the server, to the client) to
    `counts`. With `own_data` the fields and body are copies private to each
    prepared run (for threads that must not share objects)."""

    def prepare(n: int) -> Callable[[], None]:
        link = VelkLink(der, scalar, {"initial_max_streams_bidi": 100})
        client, server = link.client, link.server
        need, end, data = velk.NEED_DATA, velk.EndOfMessage, velk.Data
        body, length = RESPONSE_BODY, [(b"content-length", str(len(RESPONSE_BODY)).encode())]
        request_fields = REQUEST_FIELDS
        if own_data:
            body = bytes(bytearray(body))
            request_fields = [(bytes(bytearray(k)), bytes(bytearray(v))) for k, v in REQUEST_FIELDS]

        def run() -> None:
            sent = done = received = 0
            for _ in range(100 * n + 1000):
                while sent - done < IN_FLIGHT and sent < n:
                    client.send_request(b"GET", b"/", b"HTTP/3", request_fields).end_message()
                    sent += 1
                link.to_server()
                while (ev := server.next_event()) is not need:
                    if type(ev) is end:
                        stream = server.stream(ev.stream_id)
                        stream.send_response(200, length)
                        stream.send_data(body)
                        stream.end_message()
                link.to_client()
                while (ev := client.next_event()) is not need:
                    if type(ev) is data:
                        received += len(ev.data)
                        client.consume_data(ev.stream_id, len(ev.data))
                    elif type(ev) is end:
                        done += 1
                if done == n:
                    break
                link.fire_timers()
            if done != n or received != n * len(body):
                raise AssertionError(f"velk: {done} of {n} responses, {received} body bytes")
            if counts is not None:
                counts.append((link.datagrams[0], link.datagrams[1]))
        return run
    return prepare


def velk_response(der: bytes, scalar: bytes,
                  floor_shape: list[tuple[int, int, int, int]]) -> Callable[[int], Callable[[], None]]:
    """One GET answered with a body of `size` bytes, handed to the server in
    PIECE-sized parts whenever less than a piece waits unsent. Appends the
    datagram counts and bytes each way to `floor_shape`."""

    def prepare(size: int) -> Callable[[], None]:
        params = {"initial_max_data": WINDOW, "initial_max_stream_data_bidi_local": WINDOW,
                  "initial_max_stream_data_bidi_remote": WINDOW, "initial_max_streams_bidi": 100}
        link = VelkLink(der, scalar, params)
        client, server = link.client, link.server
        pattern = bytes(range(256)) * (PIECE // 256)
        pieces = [pattern] * (size // PIECE) + ([pattern[:size % PIECE]] if size % PIECE else [])
        need, end, data = velk.NEED_DATA, velk.EndOfMessage, velk.Data

        def run() -> None:
            client.send_request(b"GET", b"/large", b"HTTP/3", REQUEST_FIELDS).end_message()
            stream = None
            left = list(reversed(pieces))
            received = 0
            finished = False
            for _ in range(size // 100 + 10_000):
                link.to_server()
                while (ev := server.next_event()) is not need:
                    if type(ev) is end:
                        stream = server.stream(ev.stream_id)
                        stream.send_response(200, [(b"content-length", str(size).encode())])
                if stream is not None and left and (stream.pending_bytes or 0) < PIECE:
                    stream.send_data(left.pop())
                    if not left:
                        stream.end_message()
                link.to_client()
                while (ev := client.next_event()) is not need:
                    if type(ev) is data:
                        received += len(ev.data)
                        client.consume_data(ev.stream_id, len(ev.data))
                    elif type(ev) is end:
                        finished = True
                if finished:
                    break
                link.fire_timers()
            if not finished or received != size:
                raise AssertionError(f"velk: {received} of {size} body bytes")
            floor_shape.append((link.datagrams[1], link.bytes[1] // max(link.datagrams[1], 1),
                                link.datagrams[0], link.bytes[0] // max(link.datagrams[0], 1)))
        return run
    return prepare


class AioLink:
    """An aioquic client and server with their HTTP/3 layers, handshake done,
    datagrams handed over in memory."""

    def __init__(self, key: Any, der: bytes, window: int | None = None) -> None:
        import ssl

        from aioquic.buffer import Buffer
        from aioquic.h3.connection import H3Connection
        from aioquic.quic.configuration import QuicConfiguration
        from aioquic.quic.connection import QuicConnection
        from aioquic.quic.packet import pull_quic_header
        from cryptography import x509

        extra = {"max_data": window, "max_stream_data": window} if window else {}
        server_config = QuicConfiguration(is_client=False, alpn_protocols=["h3"], **extra)
        server_config.certificate = x509.load_der_x509_certificate(der)
        server_config.private_key = key
        client_config = QuicConfiguration(is_client=True, alpn_protocols=["h3"],
                                          server_name="localhost", verify_mode=ssl.CERT_NONE,
                                          **extra)
        self.addr = ("127.0.0.1", 4433)
        self.now = 1.0
        self.client = QuicConnection(configuration=client_config)
        self.client.connect(self.addr, now=self.now)
        first = self.client.datagrams_to_send(now=self.now)
        header = pull_quic_header(Buffer(data=first[0][0]), host_cid_length=8)
        self.server = QuicConnection(configuration=server_config,
                                     original_destination_connection_id=header.destination_cid)
        for d, _ in first:
            self.server.receive_datagram(d, self.addr, now=self.now)
        self.client_h3 = H3Connection(self.client)
        self.server_h3 = H3Connection(self.server)
        self.on_server: Callable[[Any], None] = lambda ev: None
        self.on_client: Callable[[Any], None] = lambda ev: None
        for _ in range(20):
            if not self.step():
                break

    def step(self) -> int:
        """Hands each side's datagrams to the other and their events to the
        HTTP/3 layers and the hooks; advances the clock by 1 ms."""
        self.now += 0.001
        moved = 0
        for src, dst, h3, hook in ((self.client, self.server, self.server_h3, self.on_server),
                                   (self.server, self.client, self.client_h3, self.on_client)):
            out = src.datagrams_to_send(now=self.now)
            for d, _ in out:
                dst.receive_datagram(d, self.addr, now=self.now)
            moved += len(out)
            while (ev := dst.next_event()) is not None:
                for hev in h3.handle_event(ev):
                    hook(hev)
        for conn in (self.client, self.server):
            t = conn.get_timer()
            if t is not None and t <= self.now:
                conn.handle_timer(self.now)
        return moved


def aioquic_requests(key: Any, der: bytes) -> Callable[[int], Callable[[], None]] | None:
    try:
        from aioquic.h3.events import DataReceived, HeadersReceived
    except ImportError:
        return None

    def prepare(n: int) -> Callable[[], None]:
        link = AioLink(key, der)
        client, client_h3, server_h3 = link.client, link.client_h3, link.server_h3
        counts = {"done": 0, "received": 0}
        body = RESPONSE_BODY
        response = [(b":status", b"200"), (b"content-length", str(len(body)).encode())]

        def on_server(ev: Any) -> None:
            if isinstance(ev, HeadersReceived) and ev.stream_ended:
                server_h3.send_headers(ev.stream_id, response)
                server_h3.send_data(ev.stream_id, body, end_stream=True)

        def on_client(ev: Any) -> None:
            if isinstance(ev, DataReceived):
                counts["received"] += len(ev.data)
                if ev.stream_ended:
                    counts["done"] += 1

        link.on_server, link.on_client = on_server, on_client

        def run() -> None:
            sent = 0
            for _ in range(100 * n + 1000):
                while sent - counts["done"] < IN_FLIGHT and sent < n:
                    client_h3.send_headers(client.get_next_available_stream_id(), AIO_REQUEST,
                                           end_stream=True)
                    sent += 1
                link.step()
                if counts["done"] == n:
                    break
            if counts["done"] != n or counts["received"] != n * len(body):
                raise AssertionError(f"aioquic: {counts['done']} of {n} responses")
        return run
    return prepare


def aioquic_response(key: Any, der: bytes) -> Callable[[int], Callable[[], None]] | None:
    try:
        from aioquic.h3.events import DataReceived, HeadersReceived
    except ImportError:
        return None

    def prepare(size: int) -> Callable[[], None]:
        link = AioLink(key, der, WINDOW)
        client, client_h3, server_h3 = link.client, link.client_h3, link.server_h3
        body = (bytes(range(256)) * (PIECE // 256 + 1) * (size // PIECE + 1))[:size]
        state = {"received": 0, "finished": False}

        def on_server(ev: Any) -> None:
            if isinstance(ev, HeadersReceived):
                server_h3.send_headers(ev.stream_id, [(b":status", b"200"),
                                                      (b"content-length", str(size).encode())])
                server_h3.send_data(ev.stream_id, body, end_stream=True)

        def on_client(ev: Any) -> None:
            if isinstance(ev, DataReceived):
                state["received"] += len(ev.data)
                state["finished"] = state["finished"] or ev.stream_ended

        link.on_server, link.on_client = on_server, on_client

        def run() -> None:
            client_h3.send_headers(client.get_next_available_stream_id(),
                                   AIO_REQUEST[:3] + [(b":path", b"/large")], end_stream=True)
            for _ in range(size // 100 + 10_000):
                link.step()
                if state["finished"]:
                    break
            if not state["finished"] or state["received"] != size:
                raise AssertionError(f"aioquic: {state['received']} of {size} body bytes")
        return run
    return prepare


def best_seconds(contenders: dict[str, tuple[Callable[[int], Callable[[], None]], int, int]],
                 ) -> dict[str, float]:
    """Best seconds of each contender's job, the contenders taking turns:
    {name: (prepare, size, rounds)}; setting up (handshake included) is not
    timed."""
    best = {name: float("inf") for name in contenders}
    for r in range(max(rounds for _, _, rounds in contenders.values())):
        for name, (prepare, size, rounds) in contenders.items():
            if r >= rounds:
                continue
            job = prepare(size)
            t0 = time.perf_counter()
            job()
            best[name] = min(best[name], time.perf_counter() - t0)
    return best


def packet_floor_ms(shape: tuple[int, int, int, int]) -> float | None:
    """Milliseconds to seal and open the traffic `shape` (datagrams and
    average size to the client, then to the server) with velk's packet
    protection alone, or None without the C++ benchmarks."""
    if not os.path.exists(PACKET_FLOOR):
        return None
    out = subprocess.run([*on_our_libraries(PACKET_FLOOR), *map(str, shape)],
                         capture_output=True, text=True, check=True).stdout
    return float(out.split(":")[1].split()[0])


def ratio_line(best: dict[str, float], unit: str) -> str:
    if "aioquic" not in best:
        return "  (aioquic not installed)"
    return f"  velk / aioquic: {best['aioquic'] / best['velk']:.1f}x ({unit})"


def run_requests(key: Any, der: bytes, scalar: bytes, quick: bool) -> None:
    n, rounds = (20, 1) if quick else (4000, 5)
    n_aio, rounds_aio = (20, 1) if quick else (1000, 2)
    counts: list[tuple[int, int]] = []
    contenders = {"velk": (velk_requests(der, scalar, counts), n, rounds)}
    aio = aioquic_requests(key, der)
    if aio is not None:
        contenders["aioquic"] = (aio, n_aio, rounds_aio)
    best = best_seconds(contenders)
    print(f"http3: GET + 200 with a {len(RESPONSE_BODY)}-byte body, {IN_FLIGHT} in flight on one "
          f"connection in memory (velk {n} x {rounds} rounds"
          + (f", aioquic {n_aio} x {rounds_aio}" if aio else "") + ", best)")
    for name, seconds in best.items():
        count = contenders[name][1]
        print(f"  {name:<8} {count / seconds:10.0f} requests/s  ({seconds / count * 1e6:8.1f} us "
              f"per pair)")
    print(ratio_line({k: v / contenders[k][1] for k, v in best.items()}, "requests/s"))
    if counts:
        print(f"  velk datagrams per pair: {counts[-1][0] / n:.2f} to the server, "
              f"{counts[-1][1] / n:.2f} to the client")


def run_response(key: Any, der: bytes, scalar: bytes, quick: bool) -> None:
    size, rounds = (1 << 20, 1) if quick else (64 << 20, 3)
    rounds_aio = 1
    shapes: list[tuple[int, int, int, int]] = []
    contenders = {"velk": (velk_response(der, scalar, shapes), size, rounds)}
    aio = aioquic_response(key, der)
    if aio is not None:
        contenders["aioquic"] = (aio, size, rounds_aio)
    best = best_seconds(contenders)
    print(f"http3: one {size >> 20} MiB response body in memory, {WINDOW >> 20} MiB "
          f"flow-control windows (velk best of {rounds}" + (f", aioquic {rounds_aio}" if aio else "")
          + "; MB = 10^6 bytes)")
    for name, seconds in best.items():
        print(f"  {name:<8} {size / seconds / 1e6:10.1f} MB/s  ({seconds * 1e3:8.1f} ms)")
    print(ratio_line(best, "MB/s"))
    # The traffic of the fastest velk round, sealed and opened alone.
    shape = shapes[-1] if shapes else None
    floor = packet_floor_ms(shape) if shape else None
    if shape:
        print(f"  velk datagrams: {shape[0]} to the client (avg {shape[1]} B), {shape[2]} to the "
              f"server (avg {shape[3]} B)")
    if floor is not None:
        print(f"  crypto floor      {size / (floor / 1e3) / 1e6:10.1f} MB/s  ({floor:8.1f} ms): "
              f"AES-128-GCM seal and open + header protection of the same datagrams")
        print(f"  velk / crypto floor: {floor / 1e3 / best['velk']:.0%} of the floor's rate")


def run_handshakes(key: Any, der: bytes, scalar: bytes, quick: bool) -> None:
    n, rounds = (3, 1) if quick else (200, 5)
    contenders = {"velk": velk_handshakes(der, scalar)}
    aio = aioquic_handshakes(key, der)
    if aio is not None:
        contenders["aioquic"] = aio
    best = {name: 0.0 for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            best[name] = max(best[name], best_rate(fn, n, 1))
    print(f"http3: complete QUIC handshakes in memory, best of {rounds} rounds of {n}")
    for name, rate in best.items():
        print(f"  {name:<8} {rate:10.0f} handshakes/s  ({1e6 / rate:8.1f} us each)")
    if "aioquic" in best:
        print(f"  velk / aioquic: {best['velk'] / best['aioquic']:.1f}x")
    floor = floor_us()
    if floor is not None:
        print(f"  crypto floor {floor:.1f} us: velk runs at {floor / (1e6 / best['velk']):.0%} "
              f"of it")


# ---------------------------------------------------------------------------
# Instructions per handshake, per request/response pair and per MiB (callgrind)

def one_workload(kind: str, amount: int) -> None:
    """Runs one velk workload (after its setup) for the instruction counts."""
    _, der, scalar = make_identity()
    if kind == "handshakes":
        velk_handshakes(der, scalar)(amount)
    elif kind == "requests":
        velk_requests(der, scalar)(amount)()
    else:
        velk_response(der, scalar, [])(amount << 20)()


def callgrind_run(kind: str, amount: int, out: str) -> None:
    """One run of the workload under callgrind, its profile written to `out`."""
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    sys.executable, os.path.abspath(__file__), "--workload", kind, str(amount)],
                   check=True, capture_output=True)


def callgrind_functions(out: str, inclusive: bool = False) -> dict[str, int]:
    """Instructions per function in a callgrind profile: each function's own,
    or with everything it called when `inclusive`."""
    text = subprocess.run(["callgrind_annotate", "--threshold=100",
                           f"--inclusive={'yes' if inclusive else 'no'}", out],
                          capture_output=True, text=True, check=True).stdout
    per_function: dict[str, int] = {}
    for line in text.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[0].replace(",", "").isdigit():
            count, rest = int(parts[0].replace(",", "")), parts[1].strip()
            if rest.startswith("("):
                rest = rest.split(None, 1)[1] if " " in rest else rest
            if rest.startswith("PROGRAM TOTALS"):
                per_function["*total*"] = count
                continue
            where, _, obj = rest.partition(" [")
            name = where.split(":", 1)[-1].replace("(anonymous namespace)::", "")
            name = name.split("'")[0].split("(")[0]
            if name.startswith("0x"):  # no symbol: name the object instead
                name = f"{name} in {os.path.basename(obj.rstrip(']'))}"
            if inclusive:  # a recursive function's entries are not added up
                per_function[name] = max(per_function.get(name, 0), count)
            else:
                per_function[name] = per_function.get(name, 0) + count
    return per_function


# The operations of the crypto adapter a handshake is made of, each with what
# it calls (none of them calls another here, except that a verification's
# first sight of a key checks the point): how a handshake's instructions
# divide between the floor's operations, the rest of the cryptography and
# everything else.
HANDSHAKE_OPERATIONS = [
    ("velk::x25519_key_init", "X25519 key pairs (floor)"),
    ("velk::x25519_key_shared", "X25519 shared secrets (floor)"),
    ("velk::p256_ecdsa_verify", "ECDSA verify (floor)"),
    ("velk::p256_ecdsa_sign", "ECDSA sign with its nonce (floor)"),
    ("velk::hkdf_expand_labels", "HKDF-Expand-Label"),
    ("velk::hmac_sha256", "HMAC (HKDF-Extract, Finished)"),
    ("velk::sha256", "SHA-256 one-shot"),
    ("velk::sha256_update", "transcript: absorb"),
    ("velk::sha256_peek", "transcript: hash so far"),
    ("velk::aead_init", "AES-GCM key setup"),
    ("velk::hp_key_init", "header-protection key setup"),
    ("velk::aead_seal", "AES-GCM seal"),
    ("velk::aead_open", "AES-GCM open"),
    ("velk::p256_point_decode", "P-256 point checks"),
    ("velk::HmacSession::~HmacSession", "HMAC context cleared after a step"),
]


def print_handshake_operations(small: str, large: str, runs: int, per: float) -> None:
    a = callgrind_functions(small, inclusive=True)
    b = callgrind_functions(large, inclusive=True)
    accounted = 0.0
    for name, label in HANDSHAKE_OPERATIONS:
        count = (b.get(name, 0) - a.get(name, 0)) / runs
        if name != "velk::p256_point_decode":  # inside verify on its first key
            accounted += count
        print(f"  {count:12,.0f} {count / per:6.1%}  {label} ({name.split('::')[-1]})")
    rest = per - accounted
    print(f"  {rest:12,.0f} {rest / per:6.1%}  everything else: transport, TLS messages, "
          f"module, interpreter")


def run_instructions(quick: bool, only: list[str]) -> None:
    """Instructions per handshake, per pair and per MiB: the difference
    between a small and a larger run of each workload, so that start-up (and
    for requests and bodies the handshake) cancels out."""
    import tempfile

    if subprocess.run(["which", "valgrind"], capture_output=True).returncode != 0:
        print("http3 instructions: valgrind not installed")
        return
    cases = [("handshakes", (2, 4) if quick else (10, 60), "handshake"),
             ("requests", (20, 40) if quick else (200, 1200), "pair"),
             ("response", (1, 2) if quick else (2, 10), "MiB")]
    cases = [case for case in cases if case[0] in only]
    with tempfile.TemporaryDirectory() as tmp:
        for kind, (small, large), unit in cases:
            small_out = os.path.join(tmp, f"{kind}.small")
            large_out = os.path.join(tmp, f"{kind}.large")
            callgrind_run(kind, small, small_out)
            callgrind_run(kind, large, large_out)
            a, b = callgrind_functions(small_out), callgrind_functions(large_out)
            per = (b["*total*"] - a["*total*"]) / (large - small)
            print(f"http3 instructions (callgrind, velk): {per:,.0f} per {unit} "
                  f"({kind} {small} vs {large})")
            if kind == "handshakes":
                # libcrypto has no symbols here: its own functions would show
                # as addresses, so the operations that call it are listed.
                print_handshake_operations(small_out, large_out, large - small, per)
                continue
            diff = {k: (b.get(k, 0) - a.get(k, 0)) / (large - small) for k in b
                    if k != "*total*"}
            for name, count in sorted(diff.items(), key=lambda kv: -kv[1])[:12]:
                print(f"  {count:12,.0f} {count / per:6.1%}  {name[:100]}")


def main() -> int:
    if "--workload" in sys.argv:
        i = sys.argv.index("--workload")
        one_workload(sys.argv[i + 1], int(sys.argv[i + 2]))
        return 0
    quick = "--quick" in sys.argv
    only = sys.argv[sys.argv.index("--only") + 1].split(",") if "--only" in sys.argv else \
        ["handshakes", "requests", "response"]
    key, der, scalar = make_identity()
    if "handshakes" in only:
        run_handshakes(key, der, scalar, quick)
    if "requests" in only:
        run_requests(key, der, scalar, quick)
    if "response" in only:
        run_response(key, der, scalar, quick)
    if "--instructions" in sys.argv:
        run_instructions(quick, only)
    return 0


if __name__ == "__main__":
    sys.exit(main())
