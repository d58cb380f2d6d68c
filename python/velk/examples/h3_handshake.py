"""A QUIC handshake over loopback UDP with velk.H3Connection and asyncio.

    python -m velk.examples.h3_handshake server --port 4433 --cert c.der --key k.bin
    python -m velk.examples.h3_handshake client --port 4433 --pin c.der

Each side prints "handshake complete" with the negotiated ALPN. The client
closes once the handshake is confirmed; the server ends when its peer closes.
Both end on every close (ours, the peer's, or the idle timer) and after a
deadline. Timers are wired to the loop: next_timeout() says when
handle_timeout() must run.
"""

from __future__ import annotations

import argparse
import asyncio
import time

import velk

# At most this many received datagrams wait for the connection.
MAX_QUEUED = 64


def clock_us() -> int:
    return time.monotonic_ns() // 1000


class Datagrams(asyncio.DatagramProtocol):
    """Received datagrams in a bounded queue; the excess is dropped, as UDP would."""

    def __init__(self) -> None:
        self.queue: asyncio.Queue[tuple[bytes, tuple[str, int]]] = asyncio.Queue(MAX_QUEUED)

    def datagram_received(self, data: bytes, addr: tuple[str, int]) -> None:
        if not self.queue.full():
            self.queue.put_nowait((data, addr))


async def drive(conn: velk.H3Connection, transport: asyncio.DatagramTransport,
                inbox: Datagrams, peer: tuple[str, int] | None, quit_when_confirmed: bool,
                deadline_s: float) -> bool:
    """Runs one connection until it closes or the deadline passes; True when the
    handshake completed."""
    announced = False
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if peer is not None:
            for datagram in conn.data_to_send():
                transport.sendto(datagram, peer)
        complete, confirmed, alpn = conn._handshake_state()
        if complete and not announced:
            announced = True
            print(f"handshake complete: alpn={alpn.decode(errors='replace')}", flush=True)
        if conn.is_closed():
            break
        if confirmed and quit_when_confirmed:
            conn.close(error_code=0x100)  # H3_NO_ERROR
            continue
        deadline = conn.next_timeout()
        wait = end - time.monotonic()
        if deadline is not None:
            wait = min(wait, max(0.0, (deadline - clock_us()) / 1e6))
        try:
            data, addr = await asyncio.wait_for(inbox.queue.get(), max(0.0, wait))
        except TimeoutError:
            if deadline is not None and clock_us() >= deadline:
                conn.handle_timeout(clock_us())
            continue
        if peer is None:
            peer = addr  # a server answers whoever sent the first Initial
        if addr != peer:
            continue
        try:
            conn.receive_datagram(data, clock_us())
        except velk.RemoteProtocolError as exc:
            print(f"connection failed: {exc}", flush=True)
            break
    info = conn.close_info()
    if info is not None and info.cause == "peer":
        print(f"peer closed: code={info.error_code:#x}", flush=True)
    return announced


async def serve(port: int, certificate: bytes, scalar: bytes, deadline_s: float) -> bool:
    loop = asyncio.get_running_loop()
    inbox = Datagrams()
    transport, _ = await loop.create_datagram_endpoint(lambda: inbox,
                                                       local_addr=("127.0.0.1", port))
    try:
        conn = velk.H3Connection(
            velk.SERVER, credentials={"certificate": certificate, "private_key_scalar": scalar})
        return await drive(conn, transport, inbox, None, False, deadline_s)
    finally:
        transport.close()


async def connect(port: int, pinned: bytes | None, deadline_s: float) -> bool:
    loop = asyncio.get_running_loop()
    inbox = Datagrams()
    peer = ("127.0.0.1", port)
    transport, _ = await loop.create_datagram_endpoint(lambda: inbox, remote_addr=peer)
    try:
        conn = velk.H3Connection(velk.CLIENT, server_name=b"localhost", server_certificate=pinned)
        return await drive(conn, transport, inbox, peer, True, deadline_s)
    finally:
        transport.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("role", choices=["server", "client"])
    parser.add_argument("--port", type=int, default=4433)
    parser.add_argument("--cert", help="server: DER certificate")
    parser.add_argument("--key", help="server: 32-byte P-256 private scalar")
    parser.add_argument("--pin", help="client: DER certificate the server must present")
    parser.add_argument("--deadline", type=float, default=10.0)
    args = parser.parse_args()
    if args.role == "server":
        with open(args.cert, "rb") as c, open(args.key, "rb") as k:
            ok = asyncio.run(serve(args.port, c.read(), k.read(), args.deadline))
    else:
        pinned = None
        if args.pin:
            with open(args.pin, "rb") as f:
                pinned = f.read()
        ok = asyncio.run(connect(args.port, pinned, args.deadline))
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()
