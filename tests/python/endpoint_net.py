"""An in-memory network of QuicEndpoints for the endpoint tests: datagrams
move between endpoints by address (bytes made with pack_address) with no
socket, on a clock the test advances. `Net.run()` moves datagrams until
nothing is left to send, `Net.run_until(done)` also fires timers.

A `rewrite` hook sees every datagram (source, destination, data) and returns
what to deliver instead (a new source address, say, for a NAT rebinding) or
None to lose it. Every datagram sent is counted by (source, destination)
before the hook sees it.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Callable

import velk
from velk import QuicEndpoint, pack_address

SERVER = pack_address(("10.0.0.1", 443))


def client_address(i: int, host: str = "10.1.0.1") -> bytes:
    return pack_address((host, 20000 + i))


class Net:
    def __init__(self, server: QuicEndpoint, now: int = 1_000_000) -> None:
        self.server = server
        self.endpoints: dict[bytes, QuicEndpoint] = {SERVER: server}
        self.now = now
        self.rewrite: Callable[[bytes, bytes, bytes], tuple[bytes, bytes] | None] | None = None
        # (source, destination) -> bytes moved.
        self.bytes: Counter[tuple[bytes, bytes]] = Counter()
        # What each connection received: its events, in order.
        self.events: dict[velk.H3Connection, list] = {}
        self.on_request: Callable[[velk.H3Connection, int, velk.Request, bytes], None] | None \
            = respond_with_path
        self._bodies: dict[tuple[velk.H3Connection, int], tuple[velk.Request, bytearray]] = {}
        # Move datagrams in offload batches (segments_to_send / receive_segments).
        self.batched = False
        self.batches = 0

    def add_client(self, address: bytes, endpoint: QuicEndpoint | None = None) -> QuicEndpoint:
        self.endpoints[address] = endpoint or QuicEndpoint()
        return self.endpoints[address]

    def connect(self, address: bytes, identity, **options) -> velk.H3Connection:
        endpoint = self.endpoints.get(address) or self.add_client(address)
        return endpoint.connect(SERVER, self.now, server_name=b"localhost",
                                server_certificate=identity.der, **options)

    def send_raw(self, source: bytes, data: bytes) -> list[tuple[bytes, bytes]]:
        """Gives the server one datagram from `source`; returns what the
        server sends at once."""
        conn = self.server.receive_datagram(data, source, self.now)
        if conn is not None:
            self._drain(conn)
        return self.server.datagrams_to_send()

    def _drain(self, conn: velk.H3Connection) -> None:
        sink = self.events.setdefault(conn, [])
        while (ev := conn.next_event()) is not velk.NEED_DATA:
            if ev is velk.CONNECTION_CLOSED:
                return
            sink.append(ev)
            if isinstance(ev, velk.Data):
                conn.consume_data(ev.stream_id, len(ev.data))
            if self.on_request is not None:
                key = (conn, getattr(ev, "stream_id", -1))
                if isinstance(ev, velk.Request):
                    self._bodies[key] = (ev, bytearray())
                elif isinstance(ev, velk.Data) and key in self._bodies:
                    self._bodies[key][1].extend(ev.data)
                elif isinstance(ev, velk.EndOfMessage) and key in self._bodies:
                    req, body = self._bodies.pop(key)
                    self.on_request(conn, ev.stream_id, req, bytes(body))

    def step(self) -> bool:
        """Moves every datagram due out once; False when there was none."""
        moved = False
        for source, endpoint in list(self.endpoints.items()):
            if self.batched:
                # As a socket with segmentation and receive offload moves
                # them: in batches, each delivered whole (the hook sees a
                # batch).
                batches = endpoint.segments_to_send()
            else:
                batches = [(data, 0, destination)
                           for data, destination in endpoint.datagrams_to_send()]
            for data, segment_size, destination in batches:
                moved = True
                self.batches += 1
                self.bytes[(source, destination)] += len(data)
                src = source
                if self.rewrite is not None:
                    changed = self.rewrite(src, destination, data)
                    if changed is None:
                        continue
                    src, data = changed
                target = self.endpoints.get(destination)
                if target is None:
                    continue
                if self.batched:
                    went = target.receive_segments(data, segment_size, src, self.now)
                else:
                    conn = target.receive_datagram(data, src, self.now)
                    went = [] if conn is None else [conn]
                for conn in went:
                    self._drain(conn)
                    target.wake(conn, self.now)
        return moved

    def run(self, limit: int = 100_000) -> None:
        for _ in range(limit):
            if not self.step():
                return
            self.now += 100
        raise AssertionError("the network did not settle")

    def fire_timers(self) -> bool:
        """Advances the clock to the earliest timer and runs it; False when
        no endpoint has a timer."""
        due = [t for e in self.endpoints.values() if (t := e.next_timeout()) is not None]
        if not due:
            return False
        self.now = max(self.now, min(due))
        for endpoint in self.endpoints.values():
            for conn in endpoint.handle_timeout(self.now):
                self._drain(conn)
        return True

    def run_until(self, done: Callable[[], bool], rounds: int = 200) -> None:
        self.run()
        for _ in range(rounds):
            if done():
                return
            if not self.fire_timers():
                break
            self.run()
        assert done(), "the exchange ended before it was done"

    def get(self, conn: velk.H3Connection, path: bytes) -> int:
        stream = conn.send_request(b"GET", path, b"HTTP/3", [(b"host", b"localhost")])
        stream.end_message()
        for endpoint in self.endpoints.values():
            endpoint.wake(conn, self.now)
        return stream.stream_id

    def body(self, conn: velk.H3Connection, stream_id: int) -> bytes | None:
        """The response body on `stream_id`, None until it has ended."""
        events = [e for e in self.events.get(conn, []) if getattr(e, "stream_id", -1) == stream_id]
        if not any(isinstance(e, velk.EndOfMessage) for e in events):
            return None
        return b"".join(e.data for e in events if isinstance(e, velk.Data))


def respond_with_path(conn: velk.H3Connection, stream_id: int, req: velk.Request,
                      body: bytes) -> None:
    """Answers every request with its path, or `n` bytes for /size/n."""
    if req.path.startswith(b"/size/"):
        payload = bytes(range(256)) * (int(req.path[6:]) // 256 + 1)
        payload = payload[:int(req.path[6:])]
    else:
        payload = req.path
    stream = conn.stream(stream_id)
    stream.send_response(200, [(b"content-length", str(len(payload)).encode())])
    stream.send_data(payload)
    stream.end_message()
