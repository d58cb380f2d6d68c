"""Batched UDP datagrams for HTTP/3 over Linux sockets.

``H3Connection.data_to_send_segmented()`` hands out buffers of equal-size
segments and ``H3Connection.receive_datagrams()`` takes them back; this module
moves such buffers through a socket in one system call each where the kernel
can: generic segmentation offload (``UDP_SEGMENT`` through ``sendmsg``) on the
way out, generic receive offload (``UDP_GRO``, its segment size in a control
message of ``recvmsg``) on the way in. Where the kernel lacks them it falls
back to one ``sendto`` per datagram and one datagram per ``recvfrom``.

    udp = BatchedSocket(sock)
    for buffer, segment_size, _ in conn.data_to_send_segmented():
        udp.send(buffer, segment_size, peer)
    buffer, segment_size, peer = udp.receive()
    conn.receive_datagrams(buffer, segment_size, now)

velk itself stays sans-IO: nothing here is used unless the caller builds it.
"""

from __future__ import annotations

import socket
import struct
from typing import Any

SOL_UDP = 17
UDP_SEGMENT = 103
UDP_GRO = 104

# The largest UDP payload: one receive buffer holds any GRO batch.
MAX_RECEIVE = 65535

# Errors from a segmented send that mean the path cannot offload (no
# checksum offload on the device, a kernel without UDP_SEGMENT): the batch
# goes out one datagram at a time instead, and so does everything after it.
_NO_OFFLOAD = {5, 22, 92, 95}  # EIO, EINVAL, ENOPROTOOPT, EOPNOTSUPP

_probed: dict[tuple[int, str], bool] = {}


def _probe(family: int, option: str) -> bool:
    key = (family, option)
    if key not in _probed:
        ok = False
        try:
            with socket.socket(family, socket.SOCK_DGRAM) as s:
                if option == "gso":
                    s.getsockopt(SOL_UDP, UDP_SEGMENT)
                else:
                    s.setsockopt(SOL_UDP, UDP_GRO, 1)
                ok = True
        except OSError:
            ok = False
        _probed[key] = ok
    return _probed[key]


def gso_supported(family: int = socket.AF_INET) -> bool:
    """Whether the kernel takes UDP_SEGMENT on sockets of `family` (probed once)."""
    return _probe(family, "gso")


def gro_supported(family: int = socket.AF_INET) -> bool:
    """Whether the kernel takes UDP_GRO on sockets of `family` (probed once)."""
    return _probe(family, "gro")


class BatchedSocket:
    """A UDP socket sending and receiving batches of datagrams.

    `gso` and `gro` force offload on or off (None: use what the kernel
    supports). GRO is switched on for the socket here when used. The socket's
    blocking mode and timeout are the caller's; BlockingIOError and timeouts
    pass through.
    """

    def __init__(self, sock: socket.socket, *, gso: bool | None = None,
                 gro: bool | None = None) -> None:
        self.sock = sock
        self.gso = gso_supported(sock.family) if gso is None else gso
        use_gro = gro_supported(sock.family) if gro is None else gro
        if use_gro:
            try:
                sock.setsockopt(SOL_UDP, UDP_GRO, 1)
            except OSError:
                use_gro = False
        self.gro = use_gro

    def send(self, buffer: bytes, segment_size: int, address: Any) -> int:
        """Sends a batch (as data_to_send_segmented gives it) to `address`:
        one sendmsg with UDP_SEGMENT, or one sendto per datagram. Returns
        the number of system calls made."""
        if segment_size <= 0 or segment_size >= len(buffer):
            self.sock.sendto(buffer, address)
            return 1
        if self.gso:
            try:
                self.sock.sendmsg([buffer], [(SOL_UDP, UDP_SEGMENT,
                                              struct.pack("=H", segment_size))], 0, address)
                return 1
            except OSError as e:
                if e.errno not in _NO_OFFLOAD:
                    raise
                self.gso = False
        calls = 0
        view = memoryview(buffer)
        for at in range(0, len(buffer), segment_size):
            self.sock.sendto(view[at:at + segment_size], address)
            calls += 1
        return calls

    def receive(self, bufsize: int = MAX_RECEIVE) -> tuple[bytes, int, Any]:
        """Receives one batch: (buffer, segment_size, address), ready for
        receive_datagrams. Without GRO, or when the kernel did not coalesce,
        the buffer is one datagram and segment_size its length."""
        if not self.gro:
            data, address = self.sock.recvfrom(bufsize)
            return data, len(data), address
        data, ancdata, _flags, address = self.sock.recvmsg(bufsize, socket.CMSG_SPACE(4))
        segment_size = len(data)
        for level, kind, value in ancdata:
            if level == SOL_UDP and kind == UDP_GRO and len(value) >= 2:
                # The kernel writes an int; older ones a u16.
                segment_size = struct.unpack("=i" if len(value) >= 4 else "=H",
                                             value[:4] if len(value) >= 4 else value[:2])[0]
        return data, segment_size, address
