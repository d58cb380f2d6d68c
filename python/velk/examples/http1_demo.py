"""Loopback HTTP/1.1 demonstration: a velk server and a velk client over TCP."""

from __future__ import annotations

import asyncio

from velk.examples.http1_client import Client
from velk.examples.server import start_server


async def _run() -> bool:
    server = await start_server("127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    ok = True
    async with server:
        client = await Client.connect("127.0.0.1", port)
        host = [(b"Host", f"127.0.0.1:{port}".encode())]
        r1 = await client.request(b"GET", b"/", host)
        print(f"HTTP/1.1  GET /         -> {r1.status} {r1.body!r} (Content-Length body)")
        ok &= r1.status == 200 and r1.body == b"hello from velk\n"
        r2 = await client.request(
            b"POST", b"/echo", host + [(b"Transfer-Encoding", b"chunked"), (b"TE", b"trailers")],
            body=[b"chunked ", b"request ", b"body"], trailers=[(b"X-Client", b"velk")])
        print(f"HTTP/1.1  POST /echo    -> {r2.status} {r2.body!r} trailers={r2.trailers}")
        ok &= r2.body == b"chunked request body" and (b"x-body-length", b"20") in r2.trailers
        r3 = await client.request(b"POST", b"/echo", host + [(b"Content-Length", b"5")],
                                  body=[b"hello"])
        print(f"HTTP/1.1  POST /echo    -> {r3.status} {r3.body!r} (Content-Length request)")
        ok &= r3.body == b"hello"
        r4 = await client.request(b"GET", b"/chunked", host)
        print(f"HTTP/1.1  GET /chunked  -> {r4.status} {r4.body!r} trailers={r4.trailers}")
        ok &= r4.body == b"one two three\n"
        r5 = await client.request(b"HEAD", b"/", host)
        print(f"HTTP/1.1  HEAD /        -> {r5.status} body={r5.body!r}")
        ok &= r5.status == 200 and r5.body == b""
        print("HTTP/1.1  five requests on one keep-alive connection")
        await client.close()
    return ok


def run() -> bool:
    return asyncio.run(_run())
