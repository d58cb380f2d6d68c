"""Loopback HTTP/2 demonstration: the example server and a velk HTTP/2 client
over TCP, with concurrent streams on one connection."""

from __future__ import annotations

import asyncio

from velk.examples.http2_client import Client
from velk.examples.server import start_server


async def _run() -> bool:
    server = await start_server("127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    ok = True
    async with server:
        host = [(b"host", f"127.0.0.1:{port}".encode())]
        client = await Client.connect("127.0.0.1", port)
        bodies = [bytes([65 + i]) * (1000 * 37 ** i % 200_000 + 10) for i in range(6)]
        jobs = [client.request(b"POST", b"/echo", host + [(b"x-job", b"%d" % i)],
                               body=[b[: len(b) // 2], b[len(b) // 2:]],
                               trailers=[(b"x-client", b"velk")] if i % 2 else None)
                for i, b in enumerate(bodies)]
        jobs.append(client.request(b"GET", b"/chunked", host))
        jobs.append(client.request(b"GET", b"/empty", host))
        replies = await asyncio.gather(*jobs)
        for i, (r, b) in enumerate(zip(replies, bodies)):
            trailers = dict(r.trailers)
            good = (r.status == 200 and r.body == b
                    and trailers.get(b"x-body-length") == str(len(b)).encode())
            ok &= good
        echo_bytes = sum(len(b) for b in bodies)
        sids = sorted(r.stream_id for r in replies)
        print(f"HTTP/2    {len(bodies)} concurrent POST /echo on streams {sids[:len(bodies)]}: "
              f"{echo_bytes} bytes echoed, trailers back -> "
              f"{'ok' if ok else 'MISMATCH'}")
        chunked, empty = replies[-2], replies[-1]
        print(f"HTTP/2    GET /chunked  -> {chunked.status} {chunked.body!r} "
              f"trailers={chunked.trailers}")
        print(f"HTTP/2    GET /empty    -> {empty.status} body={empty.body!r}")
        ok &= chunked.body == b"one two three\n" and (b"x-pieces", b"3") in chunked.trailers
        ok &= empty.status == 204 and empty.body == b""
        ok &= len(set(sids)) == len(sids)
        await client.close()
    return ok


def run() -> bool:
    return asyncio.run(_run())


if __name__ == "__main__":
    raise SystemExit(0 if run() else 1)
