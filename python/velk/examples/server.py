"""The example server: one port, three cleartext dialects chosen per connection.

Run it with ``python -m velk.examples.server --port 8080`` (``velk.examples.http1_server``
and ``velk.examples.http2_server`` start the same server); it serves until
SIGINT or SIGTERM, which close the listening socket and every connection at
once. Each connection is served as

- HTTP/2 with prior knowledge when it opens with the client preface
  "PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n" (the loop in ``http2_server``), or with
  anything else that starts like it ("PRI * HTTP/2.0"): a damaged preface is an
  HTTP/2 client's mistake and gets HTTP/2's answer, GOAWAY(PROTOCOL_ERROR);
- HTTP/1.1 otherwise (the loop in ``http1_server``), where a request carrying
  ``Upgrade: h2c`` and one ``HTTP2-Settings`` field is answered with 101 and the
  connection continues as HTTP/2, that request becoming stream 1.

Routes, the same in both dialects: ``/`` ("hello from velk"), ``/echo`` (the
request body back, with trailers counting it), ``/chunked`` (three pieces and a
trailer), ``/empty`` (204) and 404 for anything else. Request bodies larger
than `MAX_REQUEST_BODY` are answered with 413.
"""

from __future__ import annotations

import argparse
import asyncio
import signal

import velk
from velk.aio.dialect import PREFACE, PREFACE_LINE, upgrade_h2c
from velk.examples import http1_server, http2_server

# The most request body either loop holds in memory for one request; larger
# bodies get 413. The HTTP/2 engine admits at most 128 concurrent streams, so
# one connection buffers at most 128 times this.
MAX_REQUEST_BODY = 1 << 20


async def serve_connection(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """Chooses the dialect of one connection, serves it and closes it."""

    async def h2c(h1: velk.H1Connection, req: velk.Request, body: bytes) -> bool:
        switched = upgrade_h2c(h1, req)
        if switched is None:
            return False
        h2, reply = switched
        writer.write(reply)
        await http2_server.serve(reader, writer, h2, h1.trailing_data(),
                                 max_body=MAX_REQUEST_BODY, upgraded_body=body)
        return True

    try:
        initial, is_h2 = await read_preface_or_prefix(reader)
        if is_h2:
            await http2_server.serve(reader, writer, velk.H2Connection(velk.SERVER), initial,
                                     max_body=MAX_REQUEST_BODY)
        else:
            await http1_server.serve(reader, writer, initial, max_body=MAX_REQUEST_BODY,
                                     upgrade=h2c)
    except ConnectionError:
        pass  # closed or reset by the peer: nothing left to say
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except ConnectionError:
            pass


async def read_preface_or_prefix(reader: asyncio.StreamReader) -> tuple[bytes, bool]:
    """Reads until the input either starts with the HTTP/2 client preface or
    departs from it. Returns the bytes read and whether they are HTTP/2: the
    whole preface, or a damaged one whose first line is the preface's."""
    data = b""
    while len(data) < len(PREFACE) and PREFACE.startswith(data):
        chunk = await reader.read(65536)
        if not chunk:
            break
        data += chunk
    return data, data.startswith(PREFACE_LINE)


async def start_server(host: str = "127.0.0.1", port: int = 0) -> asyncio.Server:
    """Listens for HTTP/1.1, HTTP/2 with prior knowledge and h2c upgrades."""
    return await asyncio.start_server(serve_connection, host, port)


async def _main(host: str, port: int) -> None:
    # The handlers are in place before the port opens: a signal sent as soon
    # as the server answers still stops it cleanly.
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    server = await start_server(host, port)
    addr = server.sockets[0].getsockname()
    print(f"velk example server (HTTP/1.1, HTTP/2, h2c) on http://{addr[0]}:{addr[1]}/", flush=True)
    await stop.wait()
    server.close()
    server.close_clients()  # each connection's loop ends on its closed transport
    try:
        await asyncio.wait_for(server.wait_closed(), 1.0)
    except TimeoutError:
        server.abort_clients()


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        description="The velk example server: HTTP/1.1, HTTP/2 with prior knowledge and h2c "
        "upgrades on one port, until interrupted.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    args = parser.parse_args(argv)
    asyncio.run(_main(args.host, args.port))


if __name__ == "__main__":
    main()
