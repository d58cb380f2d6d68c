"""The example server: the routes of `velk.examples.routes` on `velk.aio`.

Run it with ``python -m velk.examples.server --port 8080`` (``velk.examples.http1_server``
and ``velk.examples.http2_server`` start the same server); it serves until
SIGINT or SIGTERM, which stop it gracefully. One port speaks HTTP/1.1, HTTP/2
with prior knowledge and the h2c upgrade: `velk.aio.serve` chooses per
connection (a damaged HTTP/2 preface gets HTTP/2's answer, GOAWAY).

Routes, the same in both dialects: ``/`` ("hello from velk"), ``/echo`` (the
request body back, with a trailer counting it), ``/chunked`` (three pieces and
a trailer), ``/empty`` (204) and 404 for anything else. Trailers go to HTTP/2
clients and to HTTP/1.1 clients that send ``TE: trailers``. Request bodies
larger than `MAX_REQUEST_BODY` are answered with 413.
"""

from __future__ import annotations

import argparse
import asyncio
import signal

from velk.aio import Limits, Server, serve
from velk.asgi import AsgiHandler
from velk.examples import routes

# The largest request body the server takes; larger ones get 413.
MAX_REQUEST_BODY = 1 << 20


async def start_server(host: str = "127.0.0.1", port: int = 0) -> Server:
    """Listens for HTTP/1.1, HTTP/2 with prior knowledge and h2c upgrades."""
    limits = Limits(max_body=MAX_REQUEST_BODY, shutdown_timeout=1.0)
    return await serve(AsgiHandler(routes.app, log_access=False), host, port, limits=limits)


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
    await server.close()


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
