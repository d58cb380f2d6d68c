"""Loopback HTTP/3 demonstration: the HTTP/3 example server and client over
UDP, the client pinning the server's certificate. A bare QUIC handshake
first (``h3_handshake``), then five concurrent requests on one connection,
one of them a 1 MiB upload echoed back."""

from __future__ import annotations

import asyncio
import socket

from velk.examples import h3_handshake, http3_client, http3_server


def make_certificate() -> tuple[bytes, bytes] | None:
    """A self-signed P-256 certificate for "localhost" as (DER, private
    scalar), or None without the `cryptography` package."""
    try:
        from velk.examples.certs import SelfSigned

        identity = SelfSigned()
    except ImportError:
        return None
    return identity.der, identity.scalar


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


async def _run(der: bytes, scalar: bytes) -> bool:
    port = free_udp_port()
    ready = asyncio.Event()
    server = asyncio.create_task(http3_server.serve(port, der, scalar, deadline=30.0, ready=ready))
    await ready.wait()
    ok = await h3_handshake.connect(port, der, 10.0)
    upload = bytes(range(256)) * 4096  # 1 MiB
    requests: list[tuple[bytes, bytes, bytes | None]] = [
        (b"GET", b"/", None), (b"GET", b"/chunked", None), (b"GET", b"/empty", None),
        (b"POST", b"/echo", upload), (b"GET", b"/missing", None)]
    results = await http3_client.fetch("127.0.0.1", port, requests, pinned=der)
    hello, chunked, empty, echo, missing = results
    print(f"HTTP/3    {len(requests)} concurrent requests on one QUIC connection: "
          f"{[r.status for r in results]}")
    print(f"HTTP/3    GET /         -> {hello.status} {bytes(hello.body)!r}")
    print(f"HTTP/3    GET /chunked  -> {chunked.status} {bytes(chunked.body)!r} "
          f"trailers={chunked.trailers}")
    print(f"HTTP/3    GET /empty    -> {empty.status} body={bytes(empty.body)!r}")
    echoed = bytes(echo.body) == upload
    print(f"HTTP/3    POST /echo    -> {echo.status}, {len(echo.body)} of {len(upload)} bytes "
          f"echoed, trailers={echo.trailers} -> {'ok' if echoed else 'MISMATCH'}")
    ok &= all(r.error is None for r in results)
    ok &= hello.status == 200 and bytes(hello.body) == b"hello from velk\n"
    ok &= chunked.body == b"one two three\n" and (b"x-pieces", b"3") in chunked.trailers
    ok &= empty.status == 204 and not empty.body and missing.status == 404
    ok &= echoed and (b"x-body-length", str(len(upload)).encode()) in echo.trailers
    server.cancel()
    try:
        await server
    except asyncio.CancelledError:
        pass
    return ok


def run() -> bool:
    identity = make_certificate()
    if identity is None:
        print("HTTP/3    skipped: the cryptography package makes the demo's certificate")
        return True
    ok = asyncio.run(_run(*identity))
    print(f"HTTP/3    over loopback UDP: {'ok' if ok else 'FAILED'}")
    return ok
