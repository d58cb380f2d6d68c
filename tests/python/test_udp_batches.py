"""velk.udp on loopback: a burst of datagrams sent as segmentation-offload
batches arrives intact and in order, through receive offload when the kernel
has it, and through the one-datagram-per-call fallback when forced."""

import socket
import time

import pytest

import velk
from velk import udp

from h3util import Identity  # noqa: E402

DEADLINE = 5.0  # seconds for a whole burst to arrive


@pytest.fixture
def sockets():
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
    rx.settimeout(0.2)
    tx.bind(("127.0.0.1", 0))
    yield tx, rx
    tx.close()
    rx.close()


def burst() -> list[bytes]:
    """100 datagrams: 1200-byte ones with a shorter one here and there."""
    out = []
    for i in range(100):
        size = 1200 if i % 37 != 36 else 300 + i
        out.append(bytes([i]) * size)
    return out


def batches(datagrams: list[bytes]) -> list[tuple[bytes, int]]:
    """The datagrams grouped as data_to_send_segmented groups them."""
    out, i = [], 0
    while i < len(datagrams):
        seg, parts = len(datagrams[i]), [datagrams[i]]
        i += 1
        while (i < len(datagrams) and len(parts) < 64 and len(datagrams[i]) <= seg
               and len(parts[-1]) == seg):
            parts.append(datagrams[i])
            i += 1
        out.append((b"".join(parts), seg))
    return out


def receive_all(rx: udp.BatchedSocket, count: int) -> tuple[list[bytes], int]:
    """Datagrams until `count` arrived or the deadline passed, and the number
    of receive calls that brought them."""
    got: list[bytes] = []
    calls = 0
    end = time.monotonic() + DEADLINE
    while len(got) < count and time.monotonic() < end:
        try:
            buffer, seg, _ = rx.receive()
        except TimeoutError:
            continue
        calls += 1
        got += [buffer[i:i + seg] for i in range(0, len(buffer), seg)]
    return got, calls


@pytest.mark.parametrize("offload", [True, False], ids=["offload", "fallback"])
def test_burst_arrives_intact(sockets, offload):
    tx_sock, rx_sock = sockets
    if offload and not udp.gso_supported():
        pytest.skip("the kernel lacks UDP_SEGMENT")
    tx = udp.BatchedSocket(tx_sock, gso=offload, gro=False)
    rx = udp.BatchedSocket(rx_sock, gso=False, gro=None if offload else False)
    datagrams = burst()
    sends = sum(tx.send(buffer, seg, rx_sock.getsockname()) for buffer, seg in batches(datagrams))
    got, calls = receive_all(rx, len(datagrams))
    assert got == datagrams
    if offload:
        assert sends == len(batches(datagrams)) < len(datagrams)
        if rx.gro:
            assert calls < len(datagrams)
    else:
        assert sends == calls == len(datagrams)


def test_send_falls_back_when_the_path_refuses_offload(sockets, monkeypatch):
    tx_sock, rx_sock = sockets
    tx = udp.BatchedSocket(tx_sock, gso=True, gro=False)
    rx = udp.BatchedSocket(rx_sock, gso=False, gro=False)

    class Refusing:
        """A socket whose sendmsg fails as a device without checksum offload does."""
        def sendmsg(self, *args):
            raise OSError(5, "Input/output error")

        def sendto(self, data, address):
            return tx_sock.sendto(data, address)

    tx.sock = Refusing()  # type: ignore[assignment]
    datagrams = [b"a" * 1000, b"b" * 1000, b"c" * 10]
    assert tx.send(b"".join(datagrams), 1000, rx_sock.getsockname()) == 3
    assert tx.gso is False
    got, _ = receive_all(rx, 3)
    assert got == datagrams


def test_handshake_over_loopback_batches(sockets):
    """A velk client and server complete their handshake over loopback with
    every datagram batch going through velk.udp both ways."""
    identity = Identity()
    tx_sock, rx_sock = sockets
    client_udp = udp.BatchedSocket(tx_sock)
    server_udp = udp.BatchedSocket(rx_sock)
    tx_sock.settimeout(0.2)
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=identity.der)
    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials)
    server_address = rx_sock.getsockname()
    client_address = tx_sock.getsockname()
    end = time.monotonic() + DEADLINE
    now = 1_000
    while time.monotonic() < end and not (client._handshake_state()[1]
                                          and server._handshake_state()[1]):
        for buffer, seg, _ in client.data_to_send_segmented():
            client_udp.send(buffer, seg, server_address)
        for buffer, seg, _ in server.data_to_send_segmented():
            server_udp.send(buffer, seg, client_address)
        for conn, sock in ((server, server_udp), (client, client_udp)):
            try:
                while True:
                    buffer, seg, _ = sock.receive()
                    conn.receive_datagrams(buffer, seg, now)
                    sock.sock.settimeout(0.01)
            except TimeoutError:
                sock.sock.settimeout(0.2)
        now += 1_000
    assert client._handshake_state()[1] and server._handshake_state()[1]
