"""QUIC handshakes per second: velk beside aioquic, both ends in memory.

Run with ``make bench`` or ``.venv/bin/python bench/http3.py``. Each
contender runs complete handshakes (client and server in this process,
datagrams handed over in memory) with an ECDSA P-256 certificate, X25519 and
AES-128-GCM, until both sides have confirmed. Beside them, the cryptographic
floor of one handshake measured with velk's libcrypto (two X25519 key pairs
and shared secrets, one ECDSA sign, one verify) by ``bench_handshake_floor``
when the C++ benchmarks are built (``build/bench``). Numbers are for this
machine only; the contenders take turns over several rounds and each keeps
its best.
"""

from __future__ import annotations

import datetime
import os
import subprocess
import sys
import time
from typing import Any, Callable

import velk

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FLOOR = os.path.join(ROOT, "build", "bench", "bench_handshake_floor")


def make_identity() -> tuple[Any, bytes, bytes]:
    """A self-signed P-256 certificate for "localhost": (key, DER, scalar)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]),
                           critical=False)
            .sign(key, hashes.SHA256()))
    der = cert.public_bytes(serialization.Encoding.DER)
    scalar = key.private_numbers().private_value.to_bytes(32, "big")
    return key, der, scalar


def velk_handshakes(der: bytes, scalar: bytes) -> Callable[[int], None]:
    credentials = {"private_key_scalar": scalar, "certificate": der}

    def run(n: int) -> None:
        for _ in range(n):
            client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                                       server_certificate=der)
            server = velk.H3Connection(velk.SERVER, credentials=credentials)
            now = 1_000
            for _ in range(10):
                to_server = client.data_to_send()
                for d in to_server:
                    server.receive_datagram(d, now)
                to_client = server.data_to_send()
                for d in to_client:
                    client.receive_datagram(d, now)
                if not to_server and not to_client:
                    break
                now += 1_000
            if client._handshake_state()[1] is not True or server._handshake_state()[1] is not True:
                raise AssertionError("velk handshake did not confirm")
    return run


def aioquic_handshakes(key: Any, der: bytes) -> Callable[[int], None] | None:
    try:
        from aioquic.buffer import Buffer
        from aioquic.quic.configuration import QuicConfiguration
        from aioquic.quic.connection import QuicConnection
        from aioquic.quic.events import HandshakeCompleted
        from aioquic.quic.packet import pull_quic_header
        from cryptography import x509
    except ImportError:
        return None
    import ssl

    cert = x509.load_der_x509_certificate(der)
    server_config = QuicConfiguration(is_client=False, alpn_protocols=["h3"])
    server_config.certificate = cert
    server_config.private_key = key
    addr = ("127.0.0.1", 4433)

    def run(n: int) -> None:
        for _ in range(n):
            client_config = QuicConfiguration(is_client=True, alpn_protocols=["h3"],
                                              server_name="localhost",
                                              verify_mode=ssl.CERT_NONE)
            client = QuicConnection(configuration=client_config)
            now = 1.0
            client.connect(addr, now=now)
            server = None
            done = [False, False]
            for _ in range(10):
                to_server = [d for d, _ in client.datagrams_to_send(now=now)]
                for d in to_server:
                    if server is None:
                        header = pull_quic_header(Buffer(data=d), host_cid_length=8)
                        server = QuicConnection(
                            configuration=server_config,
                            original_destination_connection_id=header.destination_cid)
                    server.receive_datagram(d, addr, now=now)
                to_client = [d for d, _ in server.datagrams_to_send(now=now)] if server else []
                for d in to_client:
                    client.receive_datagram(d, addr, now=now)
                for i, conn in enumerate((client, server)):
                    while conn is not None and (ev := conn.next_event()) is not None:
                        if isinstance(ev, HandshakeCompleted):
                            done[i] = True
                if not to_server and not to_client:
                    break
                now += 0.001
            if not all(done):
                raise AssertionError("aioquic handshake did not complete")
    return run


def best_rate(fn: Callable[[int], None], n: int, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn(n)
        best = min(best, time.perf_counter() - t0)
    return n / best


def floor_us() -> float | None:
    if not os.path.exists(FLOOR):
        return None
    out = subprocess.run([FLOOR, "1000"], capture_output=True, text=True, check=True).stdout
    return float(out.split(":")[1].split()[0])


def main() -> int:
    quick = "--quick" in sys.argv
    n, rounds = (3, 1) if quick else (200, 5)
    key, der, scalar = make_identity()
    contenders = {"velk": velk_handshakes(der, scalar)}
    aio = aioquic_handshakes(key, der)
    if aio is not None:
        contenders["aioquic"] = aio
    best = {name: 0.0 for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            best[name] = max(best[name], best_rate(fn, n, 1))
    print(f"http3: complete QUIC handshakes in memory, best of {rounds} rounds of {n}")
    for name, rate in best.items():
        print(f"  {name:<8} {rate:10.0f} handshakes/s  ({1e6 / rate:8.1f} us each)")
    if "aioquic" in best:
        print(f"  velk / aioquic: {best['velk'] / best['aioquic']:.1f}x")
    floor = floor_us()
    if floor is not None:
        print(f"  crypto floor {floor:.1f} us: velk runs at {floor / (1e6 / best['velk']):.0%} "
              f"of it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
