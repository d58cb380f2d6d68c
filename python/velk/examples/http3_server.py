"""The HTTP/3 example server, built on velk.QuicEndpoint over one UDP socket.

    python -m velk.examples.http3_server --port 4433 --cert cert.der --key key.bin

(`--key` is the certificate's 32-byte P-256 private scalar.) It serves the
same routes as the HTTP/1.1 and HTTP/2 examples (``/``, ``/echo`` with
trailers, ``/chunked``, ``/empty``, 404 otherwise) until interrupted, or
until `deadline` seconds pass when started from code. With `--www DIR` it
serves the files under DIR instead (velk.examples.static_files): GET and
HEAD, 404 for anything outside DIR; a file's body is read in chunks as its
stream's flow control takes them, never held whole.

The endpoint (velk.endpoint_asyncio.UdpEndpoint around a QuicEndpoint)
routes each datagram to its connection by connection ID, so a client keeps
its connection when its address changes; it runs the connections' timers,
forgets closed connections, and answers what opens no connection (Version
Negotiation, stateless resets). A datagram that authenticates nothing
(junk, or a forged Initial) leaves no connection behind. What one
connection may hold is capped: request bodies beyond `max_body` get 413 and
the rest of that stream is refused; at most `MAX_CONNECTIONS` connections
and as many handshakes in progress live at once: beyond that a client
proves its address with a Retry first, and a proven client takes the place
of the oldest unfinished handshake. `--retry always` makes every client go
through a Retry. SIGINT and SIGTERM stop the server within a second,
closing its connections.

Once a connection's handshake is confirmed the server sends it a session
ticket allowing 0-RTT, and the endpoint a NEW_TOKEN token (a returning
client skips the Retry), so that the client can resume later
(velk.examples.http3_client --session-file). Requests that arrive in 0-RTT
could be replays (RFC 8446 §8): GET and HEAD are answered at once, any other
method only once the handshake has completed, which a replayed flight never
does (RFC 8470 applies the same rule to HTTP over TLS). With SSLKEYLOGFILE
set, the TLS secrets of every connection are appended to that file, and
with `--qlog-dir` each connection writes its qlog there
(velk.examples.h3_debug).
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
from velk.endpoint import EndpointEvent, QuicEndpoint, RetryPolicy, unpack_address
from velk.endpoint_asyncio import UdpEndpoint, clock_us
from velk.examples.h3_debug import QlogFile, open_key_log
from velk.examples.routes import respond
from velk.examples.static_files import FileApp, Upload

if TYPE_CHECKING:
    from _velk import _QuicTransportParameters

MAX_CONNECTIONS = 256
# HTTP/3 error codes (RFC 9114 §8.1).
H3_NO_ERROR = 0x100
# Session tickets: their lifetime (at most seven days, RFC 8446 §4.6.1) and
# the early-data value QUIC allows (RFC 9001 §4.6.1).
TICKET_LIFETIME_S = 24 * 3600
ALLOW_EARLY_DATA = 0xFFFFFFFF
# Methods answered when they arrive in 0-RTT: a replay changes nothing.
SAFE_METHODS = (b"GET", b"HEAD")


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
    # Responses whose bodies are still being read from files, by stream.
    uploads: dict[int, Upload] = field(default_factory=dict)

    def close_uploads(self) -> None:
        for upload in self.uploads.values():
            upload.close()
        self.uploads.clear()


# An application answers a request on its stream; it may return an Upload,
# whose body the server then sends as the stream takes it.
App = Callable[[velk.Stream, velk.Request, bytes, list[tuple[bytes, bytes]]], Upload | None]


def _answer(c: _Connection, stream_id: int, p: _Request, trailers: list[tuple[bytes, bytes]],
            app: App) -> None:
    try:
        upload = app(c.conn.stream(stream_id), p.request, bytes(p.body), trailers)
    except velk.ProtocolError:
        return  # the peer stopped the stream meanwhile, or the connection failed
    if upload is not None:
        c.uploads[stream_id] = upload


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
            c.close_uploads()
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
    # Bodies read from files go on as far as each stream's credit allows.
    for stream_id, upload in list(c.uploads.items()):
        if upload.pump():
            del c.uploads[stream_id]


def offer_resumption(c: _Connection, addr: tuple[str, int], log: Callable[[str], None]) -> None:
    """Once the handshake is confirmed: a session ticket allowing 0-RTT,
    once per connection (the endpoint sends the NEW_TOKEN token). Tickets
    are judged on the clock every connection of the process uses
    (clock_us)."""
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
    except velk.ProtocolError:
        pass  # the connection failed meanwhile


async def serve(port: int, certificate: bytes, scalar: bytes, *, host: str = "127.0.0.1",
                max_body: int = 1 << 20, deadline: float | None = None,
                ready: asyncio.Event | None = None, app: App = respond,
                stop: threading.Event | None = None,
                transport_params: _QuicTransportParameters | None = None,
                log: Callable[[str], None] = lambda line: None,
                qlog_dir: str | None = None, retry: RetryPolicy = "never",
                on_endpoint: Callable[[QuicEndpoint], None] | None = None) -> None:
    """Serves HTTP/3 on host:port until cancelled, `deadline` seconds pass or
    `stop` is set. `app(stream, request, body, trailers)` answers each
    request (the example routes by default); `transport_params` are the
    QUIC transport parameters of every connection (velk's defaults when
    None); `log` receives a line per confirmed handshake; each connection
    writes its qlog into `qlog_dir` when given; `retry` is the endpoint's
    Retry policy ("never", "always", or a number of handshakes in
    progress); `on_endpoint` is shown the endpoint once it exists (its
    counters, say)."""
    secrets_log = open_key_log()
    connections: dict[velk.H3Connection, _Connection] = {}
    # The qlog of the connection being made: the endpoint makes connections
    # one at a time, and says at once whether it keeps each.
    fresh_qlog: list[QlogFile | None] = [None]

    def options(first_dcid: bytes) -> dict[str, object]:
        fresh_qlog[0] = QlogFile.in_dir(qlog_dir, first_dcid, "server")
        return {"credentials": {"certificate": certificate, "private_key_scalar": scalar},
                "transport_params": transport_params, "secrets_log": secrets_log,
                "qlog": fresh_qlog[0]}

    def on_event(event: EndpointEvent) -> None:
        if event.kind == "accepted":
            connections[event.connection] = _Connection(event.connection, qlog=fresh_qlog[0])
            fresh_qlog[0] = None

    def on_forget(conn: velk.H3Connection) -> None:
        c = connections.pop(conn, None)
        qlog = c.qlog if c is not None else fresh_qlog[0]
        if c is None:
            fresh_qlog[0] = None
        else:
            c.close_uploads()
        if qlog is not None:
            qlog.close()

    def on_news(conn: velk.H3Connection) -> None:
        c = connections.get(conn)
        if c is None:
            return
        address = endpoint.endpoint.peer_address(conn)
        # The ticket first: a client may leave as soon as its responses are in.
        offer_resumption(c, unpack_address(address) if address else ("?", 0), log)
        handle_events(c, max_body, app)

    quic = QuicEndpoint(options, retry=retry, max_connections=MAX_CONNECTIONS,
                        max_handshakes=MAX_CONNECTIONS, on_forget=on_forget)
    if on_endpoint is not None:
        on_endpoint(quic)
    endpoint = await UdpEndpoint.open(quic, host, port, handler=on_news, on_event=on_event)
    end = None if deadline is None else time.monotonic() + deadline
    if ready is not None:
        ready.set()
    try:
        # The endpoint works from the loop's callbacks; this only watches
        # the clock and the stop flag.
        while (end is None or time.monotonic() < end) and not (stop and stop.is_set()):
            await asyncio.sleep(0.05 if end is None else min(0.05, max(0.0, end - time.monotonic())))
    finally:
        endpoint.close_connections(H3_NO_ERROR)
        endpoint.close()
        for conn in list(connections):
            on_forget(conn)
        if secrets_log is not None:
            secrets_log.close()


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="The velk HTTP/3 example server.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=4433)
    parser.add_argument("--cert", required=True, help="DER certificate")
    parser.add_argument("--key", required=True, help="32-byte P-256 private scalar")
    parser.add_argument("--qlog-dir", help="directory for one qlog file per connection")
    parser.add_argument("--retry", default="never",
                        help="Retry policy: never, always, or a number of handshakes in progress")
    parser.add_argument("--www", metavar="DIR",
                        help="serve the files under DIR (GET and HEAD) instead of the example routes")
    args = parser.parse_args(argv)
    retry: RetryPolicy = int(args.retry) if args.retry.isdigit() else args.retry
    with open(args.cert, "rb") as c, open(args.key, "rb") as k:
        certificate, scalar = c.read(), k.read()
    print(f"velk HTTP/3 example server on https://{args.host}:{args.port}/", flush=True)
    # A plain signal handler runs even while the loop is busy with a flood of
    # datagrams; the loop looks at the flag at least once a second.
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    asyncio.run(serve(args.port, certificate, scalar, host=args.host, stop=stop,
                      qlog_dir=args.qlog_dir, retry=retry,
                      app=FileApp(args.www) if args.www else respond,
                      log=lambda line: print(line, flush=True)))


if __name__ == "__main__":
    main()
