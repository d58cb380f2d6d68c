"""Loopback HTTP/3 demonstration, as far as it goes today: a velk QUIC server
and a velk QUIC client complete a handshake over UDP (the example in
``h3_handshake``), the client pinning the server's certificate."""

from __future__ import annotations

import asyncio
import datetime
import socket

from velk.examples import h3_handshake


def make_certificate() -> tuple[bytes, bytes] | None:
    """A self-signed P-256 certificate for "localhost" as (DER, private
    scalar), or None without the `cryptography` package."""
    try:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID
    except ImportError:
        return None
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    scalar = key.private_numbers().private_value.to_bytes(32, "big")
    return cert.public_bytes(serialization.Encoding.DER), scalar


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


async def _run(der: bytes, scalar: bytes) -> bool:
    port = free_udp_port()
    server = asyncio.create_task(h3_handshake.serve(port, der, scalar, 10.0))
    await asyncio.sleep(0.05)  # let the server bind first
    client_ok = await h3_handshake.connect(port, der, 10.0)
    server_ok = await server
    return client_ok and server_ok


def run() -> bool:
    identity = make_certificate()
    if identity is None:
        print("HTTP/3    skipped: the cryptography package makes the demo's certificate")
        return True
    ok = asyncio.run(_run(*identity))
    print(f"HTTP/3    QUIC handshake over loopback UDP: {'ok' if ok else 'FAILED'}")
    return ok
