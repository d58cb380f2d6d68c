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
from collections.abc import Callable
from typing import Any

import velk
from velk.endpoint import EndpointEvent, QuicEndpoint, pack_address, unpack_address

Handler = Callable[[velk.H3Connection], None]
EventHandler = Callable[[EndpointEvent], None]
# After a migration the old socket still takes in what was on its way.
OLD_SOCKET_GRACE_S = 2.0
# Peer addresses whose packed form is remembered (a datagram's address is
# packed on every arrival otherwise).
ADDRESS_CACHE = 1024


def clock_us() -> int:
    """The endpoint's clock: monotonic microseconds."""
    return time.monotonic_ns() // 1000


class _Protocol(asyncio.DatagramProtocol):
    def __init__(self, owner: UdpEndpoint) -> None:
        self.owner = owner

    def datagram_received(self, data: bytes, addr: tuple[Any, ...]) -> None:
        self.owner._received(data, addr)

    def error_received(self, exc: Exception) -> None:
        pass  # ICMP errors on UDP: the connections' timers deal with lost peers


class UdpEndpoint:
    """A QuicEndpoint driven by an asyncio event loop over one UDP socket."""

    def __init__(self, endpoint: QuicEndpoint, handler: Handler | None,
                 on_event: EventHandler | None) -> None:
        self.endpoint = endpoint
        self._handler = handler
        self._on_event = on_event
        self._loop = asyncio.get_running_loop()
        self._transport: asyncio.DatagramTransport | None = None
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

    async def _bind(self, host: str, port: int,
                    reuse_port: bool = False) -> asyncio.DatagramTransport:
        transport, _ = await self._loop.create_datagram_endpoint(
            lambda: _Protocol(self), local_addr=(host, port), reuse_port=reuse_port or None)
        return transport

    @property
    def local_address(self) -> tuple[str, int]:
        assert self._transport is not None
        host, port = self._transport.get_extra_info("sockname")[:2]
        return host, port

    async def connect(self, host: str, port: int, **options: Any) -> velk.H3Connection:
        """A new client connection to host:port (a name is resolved) on this
        socket; `options` are the H3Connection keyword options."""
        family = self._transport.get_extra_info("socket").family if self._transport else 0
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
        host = old.get_extra_info("sockname")[0]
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

    def _received(self, data: bytes, addr: tuple[Any, ...]) -> None:
        if self._closed:
            return
        address = self._addresses.get(addr)
        if address is None:
            if len(self._addresses) >= ADDRESS_CACHE:
                self._addresses.clear()
            address = self._addresses[addr] = pack_address(addr)
        conn = self.endpoint.receive_datagram(data, address, clock_us())
        if conn is not None:
            self._news(conn)
        self._flush()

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
        for data, address in self.endpoint.datagrams_to_send():
            transport.sendto(data, unpack_address(address))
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
