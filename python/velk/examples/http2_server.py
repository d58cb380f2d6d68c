"""A small asyncio HTTP/2 server built on velk.H2Connection.

Run it with ``python -m velk.examples.http2_server --port 8080``. The port
speaks all three cleartext dialects, chosen per connection:

- HTTP/2 with prior knowledge: the connection starts with the client preface
  "PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n";
- h2c upgrade: an HTTP/1.1 request carrying ``Upgrade: h2c`` and
  ``HTTP2-Settings`` is answered with 101 and continues as HTTP/2, the
  upgraded request being stream 1;
- plain HTTP/1.1 otherwise (``velk.examples.http1_server``).

The routes are those of the HTTP/1.1 example server: ``/``, ``/echo`` (echoes
the body, with trailers), ``/chunked`` (three DATA pieces and a trailer),
``/empty`` (204) and 404 for anything else.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field

import velk

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


@dataclass
class _Pending:
    request: velk.Request
    body: bytearray = field(default_factory=bytearray)


def _headers(ev: velk.Request) -> list[tuple[bytes, bytes]]:
    return ev.headers if isinstance(ev.headers, list) else ev.headers.to_list()


def respond(stream: velk.Stream, req: velk.Request, body: bytes,
            trailers: list[tuple[bytes, bytes]]) -> None:
    """The example application: answers one request on its stream."""
    path = req.path
    head = req.method == b"HEAD"
    if path == b"/":
        payload = b"hello from velk\n"
        stream.send_response(200, [(b"content-type", b"text/plain"),
                                   (b"content-length", str(len(payload)).encode())],
                             end_stream=head)
        if not head:
            stream.send_data(payload)
            stream.end_message()
    elif path == b"/echo":
        stream.send_response(200, [(b"content-type", b"application/octet-stream")],
                             end_stream=head)
        if not head:
            stream.send_data(body)
            stream.end_message([(b"x-body-length", str(len(body)).encode()),
                                (b"x-trailer-count", str(len(trailers)).encode())])
    elif path == b"/chunked":
        stream.send_response(200, [(b"content-type", b"text/plain")], end_stream=head)
        if not head:
            for piece in (b"one ", b"two ", b"three\n"):
                stream.send_data(piece)
            stream.end_message([(b"x-pieces", b"3")])
    elif path == b"/empty":
        stream.send_response(204, [], end_stream=True)
    else:
        payload = b"not found\n"
        stream.send_response(404, [(b"content-length", str(len(payload)).encode())],
                             end_stream=head)
        if not head:
            stream.send_data(payload)
            stream.end_message()


async def serve_h2(reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                   conn: velk.H2Connection, initial: bytes = b"",
                   upgraded_body: bytes | None = None) -> None:
    """Runs one HTTP/2 connection until the peer closes it or breaks the protocol.

    `initial` holds bytes already read from the socket. For an upgraded
    connection `conn` has been seeded with stream 1 and `upgraded_body` is the
    HTTP/1.1 body of that request: stream 1 is answered when its Request
    arrives, since no EndOfMessage follows it.
    """
    pending: dict[int, _Pending] = {}
    data = initial

    def answer(sid: int, req: velk.Request, body: bytes,
               trailers: list[tuple[bytes, bytes]]) -> None:
        try:
            respond(conn.stream(sid), req, body, trailers)
        except velk.LocalProtocolError:
            pass  # the peer reset the stream meanwhile: nothing left to answer

    try:
        while True:
            if data:
                conn.receive_data(data)
            while True:
                ev = conn.next_event()
                if ev is velk.NEED_DATA:
                    break
                if isinstance(ev, velk.Request):
                    if ev.stream_id == 1 and upgraded_body is not None:
                        answer(1, ev, upgraded_body, [])
                        upgraded_body = None
                    else:
                        pending[ev.stream_id] = _Pending(ev)
                elif isinstance(ev, velk.Data):
                    if ev.stream_id in pending:
                        pending[ev.stream_id].body += ev.data
                elif isinstance(ev, velk.EndOfMessage):
                    p = pending.pop(ev.stream_id, None)
                    if p is not None:
                        answer(ev.stream_id, p.request, bytes(p.body), ev.trailers)
                elif isinstance(ev, velk.RstStream):
                    pending.pop(ev.stream_id, None)
            out = conn.data_to_send()
            if out:
                writer.write(out)
                await writer.drain()
            data = await reader.read(65536)
            if not data:
                break
    except velk.RemoteProtocolError:
        # The engine has queued a GOAWAY naming the error; send it and hang up.
        writer.write(conn.data_to_send())
    except ConnectionError:
        pass


async def read_preface_or_prefix(reader: asyncio.StreamReader) -> tuple[bytes, bool]:
    """Reads until the input either starts with the HTTP/2 client preface or
    departs from it. Returns the bytes read and whether they start with it."""
    data = b""
    while len(data) < len(PREFACE) and PREFACE.startswith(data):
        chunk = await reader.read(65536)
        if not chunk:
            break
        data += chunk
    return data, data.startswith(PREFACE)


def upgrade_h2c(h1: velk.H1Connection, req: velk.Request
                ) -> tuple[velk.H2Connection, bytes] | None:
    """Answers an HTTP/1.1 request asking for h2c with 101 and returns the new
    HTTP/2 connection (stream 1 seeded) and the 101 bytes, or None when the
    request is not a usable h2c upgrade (RFC 9113 §3.1 leaves it to HTTP/1.1)."""
    upgrade = h1.upgrade()
    if upgrade is None or b"h2c" not in [t.strip().lower() for t in upgrade.split(b",")]:
        return None
    headers = _headers(req)
    settings = [v for n, v in headers if n.lower() == b"http2-settings"]
    if len(settings) != 1:
        return None
    # A request body, if any, has already arrived as HTTP/1.1: its framing
    # fields do not describe anything on stream 1.
    seeded = [(n, v) for n, v in headers
              if n.lower() not in (b"content-length", b"transfer-encoding")]
    h2 = velk.H2Connection(velk.SERVER)
    try:
        h2.initiate_upgrade_connection(req.method, req.target, seeded, settings[0].strip())
    except (ValueError, velk.LocalProtocolError):
        return None
    h1.send_response(101, [(b"Connection", b"Upgrade"), (b"Upgrade", b"h2c")])
    return h2, h1.data_to_send()


async def serve_connection(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """Chooses the dialect of one connection and serves it."""
    from velk.examples import http1_server

    try:
        initial, is_h2 = await read_preface_or_prefix(reader)
    except ConnectionError:
        writer.close()
        return
    if is_h2:
        try:
            await serve_h2(reader, writer, velk.H2Connection(velk.SERVER), initial)
        finally:
            await _close(writer)
        return
    await http1_server.serve_connection(reader, writer, initial=initial)


async def _close(writer: asyncio.StreamWriter) -> None:
    writer.close()
    try:
        await writer.wait_closed()
    except ConnectionError:
        pass


async def start_server(host: str = "127.0.0.1", port: int = 0) -> asyncio.Server:
    """Listens for HTTP/1.1, HTTP/2 with prior knowledge and h2c upgrades."""
    return await asyncio.start_server(serve_connection, host, port)


def main(argv: list[str] | None = None) -> None:
    """The command line of ``velk.examples.http1_server``: the same server."""
    from velk.examples import http1_server

    http1_server.main(argv)


if __name__ == "__main__":
    main()
