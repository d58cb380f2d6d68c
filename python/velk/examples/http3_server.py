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

Once a connection's handshake is confirmed the server sends it a session
ticket allowing 0-RTT and a NEW_TOKEN token, so that the client can resume
later (velk.examples.http3_client --session-file). Requests that arrive in
0-RTT could be replays (RFC 8446 §8): GET and HEAD are answered at once,
any other method only once the handshake has completed, which a replayed
flight never does (RFC 8470 applies the same rule to HTTP over TLS). The
tokens are issued for clients to present; this example validates addresses
by the handshake alone and does not check them. With SSLKEYLOGFILE set, the
TLS secrets of every connection are appended to that file, and with
`--qlog-dir` each connection writes its qlog there (velk.examples.h3_debug).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import velk
from velk.examples.h3_debug import QlogFile, open_key_log
from velk.examples.http2_server import respond

if TYPE_CHECKING:
    from _velk import _QuicTransportParameters

MAX_CONNECTIONS = 256
# Received datagrams waiting for the loop; beyond this they are dropped, as a
# full socket buffer would.
MAX_QUEUED = 1024
# HTTP/3 error codes (RFC 9114 §8.1).
H3_NO_ERROR = 0x100
# Session tickets: their lifetime (at most seven days, RFC 8446 §4.6.1) and
# the early-data value QUIC allows (RFC 9001 §4.6.1).
TICKET_LIFETIME_S = 24 * 3600
ALLOW_EARLY_DATA = 0xFFFFFFFF
# Methods answered when they arrive in 0-RTT: a replay changes nothing.
SAFE_METHODS = (b"GET", b"HEAD")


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
    # Complete requests that came in 0-RTT and wait for the handshake.
    deferred: list[tuple[int, _Request, list[tuple[bytes, bytes]]]] = field(default_factory=list)
    resumption_sent: bool = False
    qlog: QlogFile | None = None


class _Inbox(asyncio.DatagramProtocol):
    def __init__(self) -> None:
        self.queue: asyncio.Queue[tuple[bytes, tuple[str, int]]] = asyncio.Queue(MAX_QUEUED)

    def datagram_received(self, data: bytes, addr: tuple[str, int]) -> None:
        if not self.queue.full():
            self.queue.put_nowait((data, addr))


App = Callable[[velk.Stream, velk.Request, bytes, list[tuple[bytes, bytes]]], None]


def _answer(c: _Connection, stream_id: int, p: _Request, trailers: list[tuple[bytes, bytes]],
            app: App) -> None:
    try:
        app(c.conn.stream(stream_id), p.request, bytes(p.body), trailers)
    except velk.ProtocolError:
        pass  # the peer stopped the stream meanwhile, or the connection failed


def handle_events(c: _Connection, max_body: int, app: App = respond) -> None:
    """Turns the connection's events into answers."""
    conn = c.conn
    complete = conn._handshake_state()[0]
    if complete:
        for stream_id, waiting, trailers in c.deferred:
            _answer(c, stream_id, waiting, trailers, app)
        c.deferred.clear()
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
            if p is None:
                continue
            if complete or p.request.method in SAFE_METHODS:
                _answer(c, ev.stream_id, p, list(ev.trailers), app)
            else:
                # Before the handshake completes, a request came in 0-RTT.
                c.deferred.append((ev.stream_id, p, list(ev.trailers)))
        elif isinstance(ev, velk.RstStream):
            c.pending.pop(ev.stream_id, None)
            c.deferred = [d for d in c.deferred if d[0] != ev.stream_id]


def offer_resumption(c: _Connection, addr: tuple[str, int], log: Callable[[str], None]) -> None:
    """Once the handshake is confirmed: a session ticket allowing 0-RTT and
    a NEW_TOKEN token, once per connection. Tickets are judged on the clock
    every connection of the process uses (clock_us)."""
    if c.resumption_sent or not c.conn._handshake_state()[1] or c.conn.is_closed():
        return
    c.resumption_sent = True
    resumed, early = c.conn._resumption_state()
    log(f"{addr[0]}:{addr[1]}: handshake confirmed, resumed={'yes' if resumed else 'no'}, "
        f"0-RTT={'accepted' if early else 'no'}")
    try:
        c.conn.send_session_ticket(os.urandom(16), TICKET_LIFETIME_S,
                                   int.from_bytes(os.urandom(4), "big"), b"", b"",
                                   ALLOW_EARLY_DATA, clock_us())
        c.conn.send_new_token(os.urandom(16))
    except velk.ProtocolError:
        pass  # the connection failed meanwhile


def _forget(connections: dict[tuple[str, int], _Connection], addr: tuple[str, int]) -> None:
    c = connections.pop(addr)
    if c.qlog is not None:
        c.qlog.close()


def _make_room(transport: asyncio.DatagramTransport,
               connections: dict[tuple[str, int], _Connection]) -> bool:
    """Closes the oldest connection still in its handshake; False when every
    connection has completed its handshake."""
    for addr, c in connections.items():
        complete, _, _ = c.conn._handshake_state()
        if not complete:
            c.conn.close(error_code=H3_NO_ERROR)
            _flush(transport, addr, c)
            _forget(connections, addr)
            return True
    return False


def _first_dcid(datagram: bytes) -> bytes:
    """The destination connection ID a client's first datagram carries (qlog
    files are named after it); empty for junk, which makes no connection."""
    try:
        return velk.parse_datagram_header(datagram).destination_connection_id
    except velk.ProtocolError:
        return b""


async def serve(port: int, certificate: bytes, scalar: bytes, *, host: str = "127.0.0.1",
                max_body: int = 1 << 20, deadline: float | None = None,
                ready: asyncio.Event | None = None, app: App = respond,
                stop: threading.Event | None = None,
                transport_params: _QuicTransportParameters | None = None,
                log: Callable[[str], None] = lambda line: None,
                qlog_dir: str | None = None) -> None:
    """Serves HTTP/3 on host:port until cancelled, `deadline` seconds pass or
    `stop` is set. `app(stream, request, body, trailers)` answers each
    request (the example routes by default); `transport_params` are the
    QUIC transport parameters of every connection (velk's defaults when
    None); `log` receives a line per confirmed handshake; each connection
    writes its qlog into `qlog_dir` when given."""
    loop = asyncio.get_running_loop()
    inbox = _Inbox()
    transport, _ = await loop.create_datagram_endpoint(lambda: inbox, local_addr=(host, port))
    secrets_log = open_key_log()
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
                    _forget(connections, addr)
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
                qlog = QlogFile.in_dir(qlog_dir, _first_dcid(data), "server")
                known = _Connection(velk.H3Connection(
                    velk.SERVER,
                    credentials={"certificate": certificate, "private_key_scalar": scalar},
                    transport_params=transport_params, secrets_log=secrets_log, qlog=qlog),
                    qlog=qlog)
            c = known
            try:
                c.conn.receive_datagram(data, clock_us())
                # The ticket and token first: a client may leave as soon as
                # its responses are in.
                offer_resumption(c, addr, log)
                handle_events(c, max_body, app)
            except velk.ProtocolError:
                # Not a QUIC Initial (a fresh connection is not kept), or the
                # connection closed itself and queued its CONNECTION_CLOSE (a
                # failed TLS handshake's CRYPTO_ERROR, say): that goes out
                # before the connection is dropped.
                _flush(transport, addr, c)
                if fresh or c.conn.is_closed():
                    connections[addr] = c
                    _forget(connections, addr)
                    continue
            if fresh and not c.conn._endpoint_ready():
                continue  # nothing authenticated: nothing kept (nor logged)
            connections[addr] = c
            _flush(transport, addr, c)
            if c.conn.is_closed():
                _forget(connections, addr)
    finally:
        for addr, c in connections.items():
            if not c.conn.is_closed():
                try:
                    c.conn.close(error_code=H3_NO_ERROR)
                except velk.LocalProtocolError:
                    continue  # never got a first datagram
                _flush(transport, addr, c)
        for addr in list(connections):
            _forget(connections, addr)
        transport.close()
        if secrets_log is not None:
            secrets_log.close()


def _flush(transport: asyncio.DatagramTransport, addr: tuple[str, int], c: _Connection) -> None:
    for datagram in c.conn.data_to_send():
        transport.sendto(datagram, addr)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="The velk HTTP/3 example server.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=4433)
    parser.add_argument("--cert", required=True, help="DER certificate")
    parser.add_argument("--key", required=True, help="32-byte P-256 private scalar")
    parser.add_argument("--qlog-dir", help="directory for one qlog file per connection")
    args = parser.parse_args(argv)
    with open(args.cert, "rb") as c, open(args.key, "rb") as k:
        certificate, scalar = c.read(), k.read()
    print(f"velk HTTP/3 example server on https://{args.host}:{args.port}/", flush=True)
    # A plain signal handler runs even while the loop is busy with a flood of
    # datagrams; the loop looks at the flag at least once a second.
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    asyncio.run(serve(args.port, certificate, scalar, host=args.host, stop=stop,
                      qlog_dir=args.qlog_dir,
                      log=lambda line: print(line, flush=True)))


if __name__ == "__main__":
    main()
