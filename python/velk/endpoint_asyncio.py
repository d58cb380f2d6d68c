"""A QuicEndpoint on an asyncio UDP socket.

    endpoint = await UdpEndpoint.open(QuicEndpoint(server_options=...), "127.0.0.1", 4433,
                                      handler=on_news, on_event=on_event)
    ...
    await endpoint.shutdown()

`handler(conn)` runs whenever a connection may have news (a datagram or a
timer reached it): read its events there and answer; what it queues is sent
as soon as the handler returns. `on_event(event)` gets the endpoint's
events (a server connection accepted, a connection closed). Code that uses
a connection elsewhere (a request sent from a task) calls `wake(conn)` so
that its datagrams go out. Socket addresses become the endpoint's address
bytes through `pack_address`, and back.

A client endpoint (`QuicEndpoint()` without server options, bound to port
0) opens connections with `await connect(host, port, **options)`; `migrate()`
moves every client connection to a new local socket (a new port), each on
an unused connection ID of its server.
"""

from __future__ import annotations

import asyncio
import socket
import time
from collections import deque
from collections.abc import Callable
from typing import Any

import velk
from velk.endpoint import EndpointEvent, QuicEndpoint, pack_address, unpack_address
from velk.udp import BatchedSocket

Handler = Callable[[velk.H3Connection], None]
EventHandler = Callable[[EndpointEvent], None]
# After a migration the old socket still takes in what was on its way.
OLD_SOCKET_GRACE_S = 2.0
# Peer addresses whose packed form is remembered (a datagram's address is
# packed on every arrival otherwise).
ADDRESS_CACHE = 1024
# Batches read per wake-up of the socket before the loop turns (and what they
# asked for is sent), and batches held while the kernel's send buffer is full.
READS_PER_WAKE = 64
MAX_BACKLOG = 1024


def clock_us() -> int:
    """The endpoint's clock: monotonic microseconds."""
    return time.monotonic_ns() // 1000


class _Socket:
    """One UDP socket on the loop: batches in through `recvmsg` (generic
    receive offload where the kernel has it), batches out through `sendmsg`
    (segmentation offload), both falling back to a datagram per call."""

    def __init__(self, owner: UdpEndpoint, sock: socket.socket) -> None:
        sock.setblocking(False)
        self.sock = sock
        self.udp = BatchedSocket(sock)
        self.owner = owner
        self.loop = owner._loop
        # Batches the kernel had no room for yet, oldest first.
        self.backlog: deque[tuple[bytes, int, Any]] = deque()
        self.closed = False
        self.loop.add_reader(sock.fileno(), self._readable)

    def sockname(self) -> tuple[Any, ...]:
        name: tuple[Any, ...] = self.sock.getsockname()
        return name

    def _readable(self) -> None:
        received = False
        for _ in range(READS_PER_WAKE):
            try:
                buffer, segment_size, addr = self.udp.receive()
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                continue  # an ICMP error reported on the socket: timers deal with lost peers
            received = True
            self.owner._received(buffer, segment_size, addr)
        if received:
            self.owner._flush()

    def send(self, buffer: bytes, segment_size: int, addr: Any) -> None:
        if self.closed:
            return
        if not self.backlog:
            try:
                self.udp.send(buffer, segment_size, addr)
                return
            except (BlockingIOError, InterruptedError):
                self.loop.add_writer(self.sock.fileno(), self._writable)
            except OSError:
                return  # unreachable peer and the like: as if lost on the way
        if len(self.backlog) < MAX_BACKLOG:
            self.backlog.append((buffer, segment_size, addr))
        # beyond that the datagrams are dropped, as a full socket buffer drops them

    def _writable(self) -> None:
        while self.backlog:
            buffer, segment_size, addr = self.backlog[0]
            try:
                self.udp.send(buffer, segment_size, addr)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                pass
            self.backlog.popleft()
        self.loop.remove_writer(self.sock.fileno())

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        self.loop.remove_reader(self.sock.fileno())
        if self.backlog:
            self.loop.remove_writer(self.sock.fileno())
            self.backlog.clear()
        self.sock.close()


class UdpEndpoint:
    """A QuicEndpoint driven by an asyncio event loop over one UDP socket."""

    def __init__(self, endpoint: QuicEndpoint, handler: Handler | None,
                 on_event: EventHandler | None) -> None:
        self.endpoint = endpoint
        self._handler = handler
        self._on_event = on_event
        self._loop = asyncio.get_running_loop()
        self._transport: _Socket | None = None
        self._timer: asyncio.TimerHandle | None = None
        self._timer_due: int | None = None
        self._closed = False
        self._addresses: dict[tuple[Any, ...], bytes] = {}

    @classmethod
    async def open(cls, endpoint: QuicEndpoint, host: str = "127.0.0.1", port: int = 0, *,
                   handler: Handler | None = None,
                   on_event: EventHandler | None = None,
                   reuse_port: bool = False) -> UdpEndpoint:
        """Binds a UDP socket on host:port (0: any free port) for `endpoint`;
        with `reuse_port`, other sockets may bind the same port (SO_REUSEPORT)."""
        self = cls(endpoint, handler, on_event)
        self._transport = await self._bind(host, port, reuse_port)
        return self

    async def _bind(self, host: str, port: int, reuse_port: bool = False) -> _Socket:
        info = await self._loop.getaddrinfo(host, port, type=socket.SOCK_DGRAM,
                                            flags=socket.AI_PASSIVE)
        family, kind, proto, _, address = info[0]
        sock = socket.socket(family, kind, proto)
        try:
            if reuse_port:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            sock.bind(address)
            return _Socket(self, sock)
        except BaseException:
            sock.close()
            raise

    @property
    def local_address(self) -> tuple[str, int]:
        assert self._transport is not None
        host, port = self._transport.sockname()[:2]
        return host, port

    async def connect(self, host: str, port: int, **options: Any) -> velk.H3Connection:
        """A new client connection to host:port (a name is resolved) on this
        socket; `options` are the H3Connection keyword options."""
        family = self._transport.sock.family if self._transport else 0
        info = await self._loop.getaddrinfo(host, port, family=family, type=socket.SOCK_DGRAM)
        address = pack_address(info[0][4])
        conn = self.endpoint.connect(address, clock_us(), **options)
        self._flush()
        return conn

    def wake(self, conn: velk.H3Connection) -> None:
        """Sends what `conn` queued outside the handler."""
        self.endpoint.wake(conn, clock_us())
        self._flush()

    async def migrate(self, grace: float = OLD_SOCKET_GRACE_S) -> tuple[str, int]:
        """Moves every client connection to a new local socket (a new port
        on the same host) and returns its address. The old socket keeps
        receiving for `grace` seconds."""
        old = self._transport
        assert old is not None
        host = old.sockname()[0]
        self._transport = await self._bind(host, 0)
        for conn in self.endpoint.connections():
            if conn.is_closed():
                continue
            try:
                self.endpoint.migrate(conn)
            except ValueError:
                continue  # a server connection: it stays where its clients know it
            self.endpoint.wake(conn, clock_us())
        self._flush()
        if grace > 0:
            self._loop.call_later(grace, old.close)
        else:
            old.close()
        return self.local_address

    def close(self) -> None:
        """Closes the socket at once; the connections are dropped unannounced."""
        self._closed = True
        if self._timer is not None:
            self._timer.cancel()
        if self._transport is not None:
            self._transport.close()

    def close_connections(self, error_code: int = 0x100) -> None:
        """Closes every connection with `error_code` (an HTTP/3 application
        close once 1-RTT keys exist) and sends the closes."""
        if self._closed:
            return
        self.endpoint.close_all(clock_us(), error_code)
        self._flush()

    async def shutdown(self, error_code: int = 0x100, timeout: float = 1.0) -> None:
        """Graceful end: closes every connection, waits (at most `timeout`
        seconds) until each has closed, then closes the socket."""
        self.close_connections(error_code)
        end = time.monotonic() + timeout
        while time.monotonic() < end and any(not c.is_closed()
                                             for c in self.endpoint.connections()):
            await asyncio.sleep(0.01)
        self.close()

    # ---- the loop's side -------------------------------------------------------------------

    def _received(self, buffer: bytes, segment_size: int, addr: tuple[Any, ...]) -> None:
        """One received batch (the socket flushes after its batches)."""
        if self._closed:
            return
        address = self._addresses.get(addr)
        if address is None:
            if len(self._addresses) >= ADDRESS_CACHE:
                self._addresses.clear()
            address = self._addresses[addr] = pack_address(addr)
        for conn in self.endpoint.receive_segments(buffer, segment_size, address, clock_us()):
            self._news(conn)

    def _news(self, conn: velk.H3Connection) -> None:
        for event in self.endpoint.events():
            if self._on_event is not None:
                self._on_event(event)
        if self._handler is not None:
            try:
                self._handler(conn)
            except velk.ProtocolError:
                pass  # the connection failed meanwhile; its close is queued
            self.endpoint.wake(conn, clock_us())

    def _flush(self) -> None:
        if self._closed:
            return
        transport = self._transport
        assert transport is not None
        for buffer, segment_size, address in self.endpoint.segments_to_send():
            transport.send(buffer, segment_size, unpack_address(address))
        for event in self.endpoint.events():
            if self._on_event is not None:
                self._on_event(event)
        self._schedule()

    def _schedule(self) -> None:
        due = self.endpoint.next_timeout()
        # A timer set earlier than needed stays: when it fires it runs what is
        # due by then and sets the next one. (Moving it on every datagram
        # costs more than the occasional early wake-up.)
        if due == self._timer_due or (
                self._timer is not None and self._timer_due is not None
                and (due is None or due > self._timer_due)):
            return
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._timer_due = due
        if due is not None:
            delay = max(0.0, (due - clock_us()) / 1e6)
            self._timer = self._loop.call_later(delay, self._on_timer)

    def _on_timer(self) -> None:
        self._timer = None
        self._timer_due = None
        if self._closed:
            return
        for conn in self.endpoint.handle_timeout(clock_us()):
            self._news(conn)
        self._flush()
