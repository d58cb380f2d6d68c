"""The HTTP/1.1 side of the example server, built on velk.H1Connection.

`serve` is the whole integration: feed bytes in, take events out, send,
write ``data_to_send()``. HEAD is answered for every route, ``Expect:
100-continue`` is honoured and keep-alive is the default. Request bodies
beyond `max_body` are answered with 413 and the connection is closed.

``python -m velk.examples.http1_server --port 8080`` starts
``velk.examples.server``, which hands connections to this loop, or to the
HTTP/2 one in ``velk.examples.http2_server``.
"""

from __future__ import annotations

import asyncio
from typing import Awaitable, Callable

import velk

App = Callable[[velk.H1Connection, velk.Request, bytes, list[tuple[bytes, bytes]]], None]

# Called for a request carrying an Upgrade field once its body has arrived;
# returns True when it has taken the connection over.
Upgrade = Callable[[velk.H1Connection, velk.Request, bytes], Awaitable[bool]]

# How long a connection refused with 413 keeps reading (and dropping) the
# rest of the body before it is closed.
LINGER_SECONDS = 2.0


def respond(conn: velk.H1Connection, req: velk.Request, body: bytes,
            trailers: list[tuple[bytes, bytes]]) -> None:
    """The example application: writes one complete response."""
    path = req.path
    if path == b"/":
        payload = b"hello from velk\n"
        conn.send_response(200, [(b"Content-Type", b"text/plain"),
                                 (b"Content-Length", str(len(payload)).encode())])
        if req.method != b"HEAD":
            conn.send_data(payload)
        conn.end_message()
    elif path == b"/echo":
        conn.send_response(200, [(b"Content-Type", b"application/octet-stream"),
                                 (b"Transfer-Encoding", b"chunked")])
        if req.method != b"HEAD":
            conn.send_data(body)
            conn.end_message([(b"X-Body-Length", str(len(body)).encode()),
                              (b"X-Trailer-Count", str(len(trailers)).encode())])
        else:
            conn.end_message()
    elif path == b"/chunked":
        conn.send_response(200, [(b"Content-Type", b"text/plain"),
                                 (b"Transfer-Encoding", b"chunked")])
        if req.method != b"HEAD":
            for piece in (b"one ", b"two ", b"three\n"):
                conn.send_data(piece)
            conn.end_message([(b"X-Pieces", b"3")])
        else:
            conn.end_message()
    elif path == b"/empty":
        conn.send_response(204, [])
        conn.end_message()
    else:
        payload = b"not found\n"
        conn.send_response(404, [(b"Content-Length", str(len(payload)).encode())])
        if req.method != b"HEAD":
            conn.send_data(payload)
        conn.end_message()


async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                initial: bytes = b"", *, max_body: int, app: App = respond,
                upgrade: Upgrade | None = None) -> None:
    """Serves HTTP/1.1 on one connection until either side ends it; `initial`
    holds bytes already read. The caller closes the writer afterwards.

    Ends on the peer's close (between requests, or mid-request), on a request
    the peer broke (answered with 400), on a body over `max_body` (413) and
    when `upgrade` takes the connection over. A closed or reset socket raises
    ConnectionError."""
    conn = velk.H1Connection(velk.SERVER)
    if initial:
        conn.receive_data(initial)
    try:
        while True:
            req = await _next_event(conn, reader)
            if req is velk.CONNECTION_CLOSED:
                return
            assert isinstance(req, velk.Request)
            if _declared_length(req) > max_body:
                # Refused before reading it, and before a 100 (Continue)
                # would invite the client to send it.
                await _refuse_too_large(conn, reader, writer)
                return
            if req.expect_continue:
                conn.send_informational(100)
                writer.write(conn.data_to_send())
            body: bytes = b""
            trailers: list[tuple[bytes, bytes]] = []
            if not req.end_stream:
                received = await _read_body(conn, reader, max_body)
                if received is None:
                    await _refuse_too_large(conn, reader, writer)
                    return
                body, trailers = received
            if upgrade is not None and conn.upgrade() is not None:
                if await upgrade(conn, req, body):
                    return
            app(conn, req, body, trailers)
            writer.write(conn.data_to_send())
            await writer.drain()
            if conn.should_close():
                return
            conn.start_next_cycle()
    except velk.RemoteProtocolError:
        try:
            conn.send_response(400, [(b"Content-Length", b"0"), (b"Connection", b"close")])
            conn.end_message()
            writer.write(conn.data_to_send())
        except velk.LocalProtocolError:
            pass  # a response had already begun: just hang up


async def _next_event(conn: velk.H1Connection, reader: asyncio.StreamReader) -> object:
    """The next event, reading from the socket while the engine needs data.
    At end of input the engine answers CONNECTION_CLOSED or raises
    RemoteProtocolError for a cut-off message; should it still ask for data,
    that is an error too, never another read of a closed socket."""
    ev = conn.next_event()
    while ev is velk.NEED_DATA:
        data = await reader.read(65536)
        conn.receive_data(data)
        ev = conn.next_event()
        if ev is velk.NEED_DATA and not data:
            raise ConnectionError("the client closed the connection mid-request")
    return ev


async def _read_body(conn: velk.H1Connection, reader: asyncio.StreamReader,
                     max_body: int) -> tuple[bytes, list[tuple[bytes, bytes]]] | None:
    """The request body and its trailers, or None as soon as it outgrows `max_body`."""
    body = bytearray()
    while True:
        ev = await _next_event(conn, reader)
        if isinstance(ev, velk.Data):
            if len(body) + len(ev.data) > max_body:
                return None
            body += ev.data
        elif isinstance(ev, velk.EndOfMessage):
            return bytes(body), ev.trailers
        elif ev is velk.CONNECTION_CLOSED:
            raise ConnectionError("the client closed the connection mid-request")


def _declared_length(req: velk.Request) -> int:
    """The request's Content-Length, 0 without one. The engine has checked it:
    digits only, and repeated fields agree."""
    for name, value in req.headers:
        if name.lower() == b"content-length":
            return int(value)
    return 0


async def _refuse_too_large(conn: velk.H1Connection, reader: asyncio.StreamReader,
                            writer: asyncio.StreamWriter) -> None:
    """Answers 413 and ends the connection. The client may still be sending the
    body: closing a socket with unread input resets it, which can destroy the
    413 before the client reads it. So stop writing, then read and drop the
    input until the client closes or `LINGER_SECONDS` pass."""
    conn.send_response(413, [(b"Content-Length", b"0"), (b"Connection", b"close")])
    conn.end_message()
    writer.write(conn.data_to_send())
    await writer.drain()
    if writer.can_write_eof():
        writer.write_eof()
    try:
        async with asyncio.timeout(LINGER_SECONDS):
            while await reader.read(65536):
                pass
    except TimeoutError:
        pass


if __name__ == "__main__":
    from velk.examples.server import main

    main()
