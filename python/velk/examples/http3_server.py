"""The HTTP/3 example server, built on velk.H3Connection over one UDP socket.

    python -m velk.examples.http3_server --port 4433 --cert cert.der --key key.bin

(`--key` is the certificate's 32-byte P-256 private scalar.) It serves the
same routes as the HTTP/1.1 and HTTP/2 examples (``/``, ``/echo`` with
trailers, ``/chunked``, ``/empty``, 404 otherwise) until interrupted, or
until `deadline` seconds pass when started from code.

Each client address gets its own connection. A connection's timers are wired
to the loop (``next_timeout()`` says when ``handle_timeout()`` must run) and it
is forgotten as soon as it is closed, by either side, by its idle timer or by
its handshake deadline; a connection that closes itself (a failed TLS
handshake, a protocol error) first sends its CONNECTION_CLOSE. A datagram
that authenticates nothing (junk, or a forged Initial) leaves no connection
behind. What one connection may hold is capped: request bodies beyond
`max_body` get 413 and the rest of that stream is refused; at most
`MAX_CONNECTIONS` connections live at once, and when the table is full the
oldest connection whose handshake has not completed makes room for a new
client (so half-open handshakes cannot lock clients out). SIGINT and SIGTERM
stop the server within a second, closing its connections.
"""

from __future__ import annotations

import argparse
import asyncio
import signal
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field

import velk
from velk.examples.http2_server import respond

MAX_CONNECTIONS = 256
# Received datagrams waiting for the loop; beyond this they are dropped, as a
# full socket buffer would.
MAX_QUEUED = 1024
# HTTP/3 error codes (RFC 9114 §8.1).
H3_NO_ERROR = 0x100


def clock_us() -> int:
    return time.monotonic_ns() // 1000


@dataclass
class _Request:
    request: velk.Request
    body: bytearray = field(default_factory=bytearray)


@dataclass
class _Connection:
    conn: velk.H3Connection
    pending: dict[int, _Request] = field(default_factory=dict)


class _Inbox(asyncio.DatagramProtocol):
    def __init__(self) -> None:
        self.queue: asyncio.Queue[tuple[bytes, tuple[str, int]]] = asyncio.Queue(MAX_QUEUED)

    def datagram_received(self, data: bytes, addr: tuple[str, int]) -> None:
        if not self.queue.full():
            self.queue.put_nowait((data, addr))


App = Callable[[velk.Stream, velk.Request, bytes, list[tuple[bytes, bytes]]], None]


def handle_events(c: _Connection, max_body: int, app: App = respond) -> None:
    """Turns the connection's events into answers."""
    conn = c.conn
    while (ev := conn.next_event()) is not velk.NEED_DATA:
        if ev is velk.CONNECTION_CLOSED:
            return
        if isinstance(ev, velk.Request):
            c.pending[ev.stream_id] = _Request(ev)
        elif isinstance(ev, velk.Data):
            # Credit goes back at once: the body is held here, within max_body.
            conn.consume_data(ev.stream_id, len(ev.data))
            p = c.pending.get(ev.stream_id)
            if p is None:
                continue  # refused or reset already
            if len(p.body) + len(ev.data) > max_body:
                del c.pending[ev.stream_id]
                stream = conn.stream(ev.stream_id)
                stream.send_response(413, [(b"content-length", b"0")], end_stream=True)
                stream.reset(H3_NO_ERROR)  # RFC 9114 §4.1.1: stop the rest of the body
            else:
                p.body += ev.data
        elif isinstance(ev, velk.EndOfMessage):
            p = c.pending.pop(ev.stream_id, None)
            if p is not None:
                try:
                    app(conn.stream(ev.stream_id), p.request, bytes(p.body), ev.trailers)
                except velk.ProtocolError:
                    pass  # the peer stopped the stream meanwhile, or the connection failed
        elif isinstance(ev, velk.RstStream):
            c.pending.pop(ev.stream_id, None)


def _make_room(transport: asyncio.DatagramTransport,
               connections: dict[tuple[str, int], _Connection]) -> bool:
    """Closes the oldest connection still in its handshake; False when every
    connection has completed its handshake."""
    for addr, c in connections.items():
        complete, _, _ = c.conn._handshake_state()
        if not complete:
            c.conn.close(error_code=H3_NO_ERROR)
            _flush(transport, addr, c)
            del connections[addr]
            return True
    return False


async def serve(port: int, certificate: bytes, scalar: bytes, *, host: str = "127.0.0.1",
                max_body: int = 1 << 20, deadline: float | None = None,
                ready: asyncio.Event | None = None, app: App = respond,
                stop: threading.Event | None = None) -> None:
    """Serves HTTP/3 on host:port until cancelled, `deadline` seconds pass or
    `stop` is set. `app(stream, request, body, trailers)` answers each
    request (the example routes by default)."""
    loop = asyncio.get_running_loop()
    inbox = _Inbox()
    transport, _ = await loop.create_datagram_endpoint(lambda: inbox, local_addr=(host, port))
    connections: dict[tuple[str, int], _Connection] = {}
    end = None if deadline is None else time.monotonic() + deadline
    if ready is not None:
        ready.set()
    try:
        while (end is None or time.monotonic() < end) and not (stop and stop.is_set()):
            # Timers first, then wait for a datagram until the nearest one.
            now = clock_us()
            wait = 1.0 if end is None else max(0.0, end - time.monotonic())
            for addr, c in list(connections.items()):
                due = c.conn.next_timeout()
                if due is not None and due <= now:
                    try:
                        c.conn.handle_timeout(now)
                    except velk.RemoteProtocolError:
                        pass
                    due = c.conn.next_timeout()
                _flush(transport, addr, c)
                if c.conn.is_closed():
                    del connections[addr]
                elif due is not None:
                    wait = min(wait, max(0.0, (due - now) / 1e6))
            try:
                data, addr = await asyncio.wait_for(inbox.queue.get(), wait)
            except TimeoutError:
                continue
            known = connections.get(addr)
            fresh = known is None
            if known is None:
                if len(connections) >= MAX_CONNECTIONS and not _make_room(transport, connections):
                    continue
                known = _Connection(velk.H3Connection(
                    velk.SERVER,
                    credentials={"certificate": certificate, "private_key_scalar": scalar}))
            c = known
            try:
                c.conn.receive_datagram(data, clock_us())
                handle_events(c, max_body, app)
            except velk.ProtocolError:
                # Not a QUIC Initial (a fresh connection is not kept), or the
                # connection closed itself and queued its CONNECTION_CLOSE (a
                # failed TLS handshake's CRYPTO_ERROR, say): that goes out
                # before the connection is dropped.
                _flush(transport, addr, c)
                if fresh or c.conn.is_closed():
                    connections.pop(addr, None)
                    continue
            if fresh and not c.conn._endpoint_ready():
                continue  # nothing authenticated: nothing kept
            connections[addr] = c
            _flush(transport, addr, c)
            if c.conn.is_closed():
                del connections[addr]
    finally:
        for addr, c in connections.items():
            if not c.conn.is_closed():
                try:
                    c.conn.close(error_code=H3_NO_ERROR)
                except velk.LocalProtocolError:
                    continue  # never got a first datagram
                _flush(transport, addr, c)
        transport.close()


def _flush(transport: asyncio.DatagramTransport, addr: tuple[str, int], c: _Connection) -> None:
    for datagram in c.conn.data_to_send():
        transport.sendto(datagram, addr)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="The velk HTTP/3 example server.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=4433)
    parser.add_argument("--cert", required=True, help="DER certificate")
    parser.add_argument("--key", required=True, help="32-byte P-256 private scalar")
    args = parser.parse_args(argv)
    with open(args.cert, "rb") as c, open(args.key, "rb") as k:
        certificate, scalar = c.read(), k.read()
    print(f"velk HTTP/3 example server on https://{args.host}:{args.port}/", flush=True)
    # A plain signal handler runs even while the loop is busy with a flood of
    # datagrams; the loop looks at the flag at least once a second.
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    asyncio.run(serve(args.port, certificate, scalar, host=args.host, stop=stop))


if __name__ == "__main__":
    main()
