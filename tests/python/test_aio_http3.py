"""velk.aio's HTTP/3 server and client in one process: a graceful shutdown
sends GOAWAY and lets the request in flight finish before it closes."""

from __future__ import annotations

import asyncio

import pytest

import velk
from peers import require_module
from velk.aio import Limits, connect_http3, serve_http3

require_module("cryptography")
from velk.examples.certs import SelfSigned  # noqa: E402


@pytest.fixture(scope="module")
def identity() -> SelfSigned:
    return SelfSigned()


def test_graceful_shutdown_finishes_the_request_in_flight(identity, tmp_path):
    key, cert = identity.write_pem(tmp_path)
    release = asyncio.Event()
    started = asyncio.Event()

    async def handler(ex):
        if ex.path == b"/slow":
            await ex.start_response(200, [(b"content-type", b"text/plain")], b"first ")
            started.set()
            await release.wait()
            await ex.send(b"second", end=True)
        else:
            await ex.start_response(200, [], b"quick", end=True)

    async def go():
        server = await serve_http3(handler, certfile=cert, keyfile=key,
                                   limits=Limits(shutdown_timeout=5))
        async with await connect_http3("127.0.0.1", server.port, server_name="localhost",
                                       server_certificate=identity.der, timeout=10) as c:
            slow = asyncio.create_task(c.request(b"GET", b"/slow"))
            await asyncio.wait_for(started.wait(), 10)
            closing = asyncio.create_task(server.close())
            async with asyncio.timeout(10):
                while c.conn.goaway_received() is None:
                    await asyncio.sleep(0.02)
            assert not closing.done()  # waits for /slow
            release.set()
            response = await asyncio.wait_for(slow, 10)
            await asyncio.wait_for(closing, 10)
        return response

    response = asyncio.run(go())
    assert response.status == 200 and response.body == b"first second"
