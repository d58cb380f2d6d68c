"""The TCP server: listening, TLS with ALPN, choosing HTTP/1.1 or HTTP/2 per
connection, timeouts and graceful shutdown.

``await serve(handler, host, port, ssl=...)`` starts it; `handler` is an
``async def handler(exchange)`` called once per request with an `Exchange`
(see `velk.aio.exchange`), on either protocol. Over TLS, ALPN picks ``h2``
or ``http/1.1``; in cleartext the HTTP/2 client preface (prior knowledge)
picks HTTP/2, anything else is HTTP/1.1, where a request asking for h2c is
switched to HTTP/2. ``await server.close()`` stops listening, lets the
requests in flight finish (GOAWAY on HTTP/2), then closes every connection.
"""

from __future__ import annotations

import asyncio
import socket
import ssl as ssl_module

import velk
from velk.aio.config import Limits
from velk.aio.dialect import classify, upgrade_h2c
from velk.aio.exchange import Headers
from velk.aio.http1 import Http1
from velk.aio.http2 import Http2
from velk.aio.link import Link
from velk.aio.site import Handler, Site

# How often the server looks for connections past their deadline (seconds).
SWEEP_INTERVAL = 0.25


def tls_context(certfile: str, keyfile: str | None = None) -> ssl_module.SSLContext:
    """A server context for a PEM chain and key, offering h2 and http/1.1."""
    ctx = ssl_module.create_default_context(ssl_module.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(certfile, keyfile)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    return ctx


class ServerConnection(asyncio.Protocol):
    """One accepted connection; hands its bytes to the protocol loop."""

    def __init__(self, server: Server) -> None:
        self.server = server
        self.link: Link | None = None
        self.loop_: Http1 | Http2 | None = None
        self.prefix = b""
        self.scheme = "http"
        self.client: tuple[str, int] | None = None
        self.local: tuple[str, int] | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        server = self.server
        if len(server.connections) >= server.limits.max_connections:
            transport.close()  # asyncio and uvloop transports: no graceful bytes queued
            return
        link = self.link = Link(transport, server.loop)  # type: ignore[arg-type]
        server.connections.add(self)
        peer = transport.get_extra_info("peername")
        sock = transport.get_extra_info("sockname")
        self.client = (peer[0], peer[1]) if peer else None
        self.local = (sock[0], sock[1]) if sock else None
        sock_obj = transport.get_extra_info("socket")
        if sock_obj is not None:
            try:
                sock_obj.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass
        tls = transport.get_extra_info("ssl_object")
        if tls is not None:
            self.scheme = "https"
            if tls.selected_alpn_protocol() == "h2":
                self.loop_ = self.http2()
            else:
                self.loop_ = self.http1(upgrade=False)
        else:
            link.set_timer(server.limits.read_timeout)

    def site(self) -> Site:
        s = self.server
        assert self.link is not None
        return Site(self.link, s.limits, s.handler, self.scheme, self.client, self.local,
                    s.extra_headers)

    def http1(self, upgrade: bool) -> Http1:
        return Http1(self.site(), self.h2c if upgrade else None)

    def http2(self, conn: velk.H2Connection | None = None) -> Http2:
        return Http2(self.site(), conn)

    def data_received(self, data: bytes) -> None:
        loop_ = self.loop_
        if loop_ is not None:
            loop_.data_received(data)
            return
        self.prefix += data
        kind = classify(self.prefix)
        if kind is None:
            return
        data, self.prefix = self.prefix, b""
        self.loop_ = self.http2() if kind else self.http1(upgrade=True)
        self.loop_.data_received(data)

    def h2c(self, h1: velk.H1Connection, req: velk.Request, body: bytes) -> bool:
        switched = upgrade_h2c(h1, req)
        if switched is None:
            return False
        conn, reply = switched
        assert self.link is not None
        self.link.write(reply)
        h2 = self.http2(conn)
        h2.upgraded_body = body
        self.loop_ = h2
        h2.data_received(h1.trailing_data())
        return True

    def eof_received(self) -> bool | None:
        """The client has finished sending. HTTP/1.1 may still owe it a
        response: the transport stays open until the loop closes it."""
        if self.loop_ is not None:
            self.loop_.eof_received()
            return not self.loop_.done
        if self.link is not None:
            self.link.close()
        return None

    def pause_writing(self) -> None:
        if self.link is not None:
            self.link.pause_writing()

    def resume_writing(self) -> None:
        if self.link is not None:
            self.link.resume_writing()

    def connection_lost(self, exc: Exception | None) -> None:
        if self.link is None:
            return
        self.link.lost()
        if self.loop_ is not None:
            self.loop_.connection_lost()
        self.server.connections.discard(self)
        self.server.connection_ended()

    def on_deadline(self) -> None:
        if self.loop_ is not None:
            self.loop_.on_deadline()
        elif self.link is not None:
            self.link.close()  # no complete first line in time

    def shutdown(self) -> None:
        if self.loop_ is not None:
            self.loop_.shutdown()
        elif self.link is not None:
            self.link.close()

    def abort(self) -> None:
        if self.link is not None:
            self.link.abort()


class Server:
    """A listening velk server; see `serve`."""

    def __init__(self, handler: Handler, limits: Limits, ssl: ssl_module.SSLContext | None,
                 extra_headers: Headers) -> None:
        self.handler = handler
        self.limits = limits
        self.ssl = ssl
        self.extra_headers = extra_headers
        self.loop = asyncio.get_running_loop()
        self.connections: set[ServerConnection] = set()
        self.listeners: list[asyncio.Server] = []
        self._sweeper: asyncio.Task[None] | None = None
        self._idle: asyncio.Event | None = None
        self._port = 0

    async def listen(self, host: str, port: int, *, reuse_port: bool = False,
                     sock: socket.socket | None = None, backlog: int = 1024) -> None:
        handshake = self.limits.handshake_timeout if self.ssl is not None else None
        if sock is not None:
            srv = await self.loop.create_server(
                lambda: ServerConnection(self), sock=sock, ssl=self.ssl, backlog=backlog,
                ssl_handshake_timeout=handshake)
        else:
            srv = await self.loop.create_server(
                lambda: ServerConnection(self), host, port, ssl=self.ssl, backlog=backlog,
                ssl_handshake_timeout=handshake, reuse_port=reuse_port or None)
        self.listeners.append(srv)
        if not self._port:
            self._port = int(srv.sockets[0].getsockname()[1])
        if self._sweeper is None:
            self._sweeper = self.loop.create_task(self._sweep())

    @property
    def sockets(self) -> list[socket.socket]:
        return [s for srv in self.listeners for s in srv.sockets]

    @property
    def port(self) -> int:
        """The port listened on (the first listener's)."""
        return self._port

    async def _sweep(self) -> None:
        loop = self.loop
        while True:
            await asyncio.sleep(SWEEP_INTERVAL)
            now = loop.time()
            for c in list(self.connections):
                if c.link is not None and c.link.deadline <= now:
                    c.on_deadline()

    def connection_ended(self) -> None:
        if self._idle is not None and not self.connections:
            self._idle.set()

    async def close(self) -> None:
        """Stops listening; requests in flight get `shutdown_timeout` to finish."""
        for srv in self.listeners:
            srv.close()
        self._idle = asyncio.Event()
        for c in list(self.connections):
            c.shutdown()
        if self.connections:
            try:
                async with asyncio.timeout(self.limits.shutdown_timeout):
                    await self._idle.wait()
            except TimeoutError:
                for c in list(self.connections):
                    c.abort()
        for srv in self.listeners:
            await srv.wait_closed()
        if self._sweeper is not None:
            self._sweeper.cancel()
            self._sweeper = None

    async def __aenter__(self) -> Server:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


async def serve(handler: Handler, host: str = "127.0.0.1", port: int = 0, *,
                ssl: ssl_module.SSLContext | None = None, limits: Limits | None = None,
                alt_svc: str | None = None, reuse_port: bool = False,
                sock: socket.socket | None = None) -> Server:
    """Starts serving HTTP/1.1 and HTTP/2 on host:port (or on `sock`) and
    returns the Server. `alt_svc`, when given, is sent as the Alt-Svc field
    of every response (for example ``'h3=":443"; ma=86400'``)."""
    extra = [(b"alt-svc", alt_svc.encode())] if alt_svc else []
    server = Server(handler, limits or Limits(), ssl, extra)
    await server.listen(host, port, reuse_port=reuse_port, sock=sock)
    return server
