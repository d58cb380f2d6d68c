"""The ASGI server on loopback: `velk.examples.routes` served by `velk.aio`
(what ``python -m velk.asgi`` runs), fetched over HTTP/1.1 and HTTP/2 with
TLS (ALPN), over h2c with prior knowledge, and over HTTP/3 (QUIC), with
velk's own clients."""

from __future__ import annotations

import asyncio
import ssl
import tempfile

from velk.aio import (ClientConnection, Http3ClientConnection, connect, connect_http3, serve,
                      serve_http3, tls_context)
from velk.asgi import AsgiHandler
from velk.examples import routes


async def _fetch_all(cert: str | None, key: str | None, der: bytes | None) -> bool:
    handler = AsgiHandler(routes.app, log_access=False)
    ok = True
    if cert and key:
        server = await serve(handler, ssl=tls_context(cert, key))
        for http2 in (False, True):
            client_ctx = ssl.create_default_context(cafile=cert)
            async with await connect("localhost", server.port, ssl=client_ctx,
                                     http2=http2) as conn:
                ok = await _check(conn, "TLS, ALPN " + ("h2" if http2 else "http/1.1")) and ok
        await server.close()
        h3 = await serve_http3(handler, certfile=cert, keyfile=key)
        async with await connect_http3("127.0.0.1", h3.port, server_name="localhost",
                                       server_certificate=der) as h3conn:
            ok = await _check(h3conn, "QUIC") and ok
        await h3.close()
    server = await serve(handler)
    async with await connect("127.0.0.1", server.port, http2=True) as conn:
        ok = await _check(conn, "h2c prior knowledge") and ok
    await server.close()
    return ok


async def _check(conn: ClientConnection | Http3ClientConnection, label: str) -> bool:
    hello = await conn.request(b"GET", b"/")
    # HTTP/1.1 sends trailers only to a client that says it takes them.
    echo = await conn.request(b"POST", b"/echo", [(b"te", b"trailers")], b"ping" * 1000)
    good = (hello.status == 200 and hello.body == b"hello from velk\n"
            and echo.body == b"ping" * 1000)
    trailers = dict(echo.trailers).get(b"x-body-length")
    print(f"  {label:<22} HTTP/{hello.http_version}: GET / -> {hello.status} "
          f"{hello.body!r}; POST /echo 4000 bytes -> {len(echo.body)} back, "
          f"trailer x-body-length={trailers.decode() if trailers else '-'}")
    return good


def run() -> bool:
    print("ASGI server (velk.asgi) over loopback TCP and UDP:")
    try:
        from velk.examples.certs import SelfSigned
        identity: SelfSigned | None = SelfSigned()
    except ImportError:
        identity = None
        print("  (no cryptography package: TLS skipped)")
    with tempfile.TemporaryDirectory() as d:
        key, cert = identity.write_pem(d) if identity else (None, None)
        der = identity.der if identity else None
        ok = asyncio.run(asyncio.wait_for(_fetch_all(cert, key, der), 30))
    print(f"  ASGI demo: {'ok' if ok else 'FAILED'}")
    return ok
