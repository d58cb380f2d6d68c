"""A small asyncio HTTP/1.1 server built on velk.H1Connection.

Run it with ``python -m velk.examples.http1_server --port 8080``; it serves
until interrupted. Routes:

- ``/``            "hello from velk" with a Content-Length body
- ``/echo``        echoes the request body back, chunked, with trailers
- ``/chunked``     a chunked body in three pieces with a trailer
- ``/empty``       204 No Content
- anything else    404

HEAD is answered for every route, ``Expect: 100-continue`` is honoured and
keep-alive is the default. The connection loop is the whole integration: feed
bytes in, take events out, send, write ``data_to_send()``.

The same port also speaks HTTP/2: a connection that opens with the HTTP/2
client preface, or an HTTP/1.1 request asking for an h2c upgrade, is handed to
``velk.examples.http2_server``.
"""

from __future__ import annotations

import argparse
import asyncio
from typing import Callable

import velk

Handler = Callable[[velk.H1Connection, velk.Request, bytes, list[tuple[bytes, bytes]]], None]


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


async def serve_connection(reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                           app: Handler = respond, initial: bytes = b"",
                           h2c: bool = True) -> None:
    """Serves HTTP/1.1 on one connection; `initial` holds bytes already read.
    With `h2c`, a request asking for an h2c upgrade continues as HTTP/2."""
    from velk.examples import http2_server

    conn = velk.H1Connection(velk.SERVER)
    if initial:
        conn.receive_data(initial)

    async def next_event() -> object:
        while True:
            ev = conn.next_event()
            if ev is not velk.NEED_DATA:
                return ev
            conn.receive_data(await reader.read(65536))

    try:
        while True:
            ev = await next_event()
            if ev is velk.CONNECTION_CLOSED:
                break
            assert isinstance(ev, velk.Request)
            body = bytearray()
            trailers: list[tuple[bytes, bytes]] = []
            if ev.expect_continue:
                conn.send_informational(100)
                writer.write(conn.data_to_send())
            if not ev.end_stream:
                while True:
                    part = await next_event()
                    if isinstance(part, velk.Data):
                        body += part.data
                    elif isinstance(part, velk.EndOfMessage):
                        trailers = part.trailers
                        break
            if h2c and conn.upgrade() is not None:
                switched = http2_server.upgrade_h2c(conn, ev)
                if switched is not None:
                    h2, reply = switched
                    writer.write(reply)
                    await http2_server.serve_h2(reader, writer, h2, conn.trailing_data(),
                                                bytes(body))
                    break
            app(conn, ev, bytes(body), trailers)
            writer.write(conn.data_to_send())
            await writer.drain()
            if conn.should_close():
                break
            conn.start_next_cycle()
    except velk.RemoteProtocolError:
        try:
            conn.send_response(400, [(b"Content-Length", b"0"), (b"Connection", b"close")])
            conn.end_message()
            writer.write(conn.data_to_send())
        except velk.LocalProtocolError:
            pass
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except ConnectionError:
            pass


async def start_server(host: str = "127.0.0.1", port: int = 0) -> asyncio.Server:
    """Listens for HTTP/1.1, HTTP/2 with prior knowledge and h2c upgrades."""
    from velk.examples import http2_server

    return await http2_server.start_server(host, port)


async def _main(host: str, port: int) -> None:
    server = await start_server(host, port)
    addr = server.sockets[0].getsockname()
    print(f"velk example server (HTTP/1.1, HTTP/2, h2c) on http://{addr[0]}:{addr[1]}/", flush=True)
    async with server:
        await server.serve_forever()


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        description="The velk example server: HTTP/1.1, HTTP/2 with prior knowledge and h2c "
        "upgrades on one port, until interrupted.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    args = parser.parse_args(argv)
    try:
        asyncio.run(_main(args.host, args.port))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
