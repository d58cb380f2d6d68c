"""HTTP/3 for `velk.aio`: a server on one UDP socket, the same handler
interface as the TCP server.

``server = await serve_http3(handler, host, port, certfile=..., keyfile=...)``
serves until ``await server.close()``; `handler(exchange)` gets an `Exchange`
per request, as on HTTP/1.1 and HTTP/2 (``exchange.http_version == "3"``).
The QUIC side (connection IDs, Retry, timers, caps) is velk's
`QuicEndpoint` on a `UdpEndpoint`.

Flow control holds end to end: credit for request body bytes goes back to
the client (`H3Connection.consume_data`) only as the handler takes them,
so a handler that does not read leaves the client blocked by its stream
window, never a whole body buffered here. On the send side a handler waits
while its stream holds more than `_PARKED_MAX` unsent bytes (the client's
window is closed, or congestion control holds them); a client that takes
nothing for `write_timeout` has its stream reset.

Timeouts: `idle_timeout` is the QUIC idle timeout of every connection,
`handshake_timeout` the QUIC handshake deadline, `read_timeout` bounds each
wait for request body bytes. Caps: `max_connections` is the endpoint's cap;
request bodies beyond `max_body` get 413 (the rest of the body is
dropped as it arrives). Graceful shutdown sends GOAWAY on every connection, refuses
requests opened after it, lets those in flight finish (at most
`shutdown_timeout`), then closes.

With several workers on one port (`reuse_port`), the kernel spreads
datagrams over the sockets by the 4-tuple hash: one client's datagrams stay
on one socket while its address stays the same, but a client that migrates
(a new address) lands on a socket whose endpoint does not know its
connection, which then times out.
"""

from __future__ import annotations

import asyncio
import os

import velk
from velk.aio.config import Limits
from velk.aio.exchange import ClientDisconnected, Exchange, Headers, answer_internal_error
from velk.aio.http2 import _CONNECTION_FIELDS
from velk.aio.site import Handler
from velk.aio.stream_carrier import StreamCarrier
from velk.credentials import load_pem
from velk.endpoint import EndpointEvent, QuicEndpoint, unpack_address
from velk.endpoint_asyncio import UdpEndpoint

# HTTP/3 error codes (RFC 9114 §8.1).
H3_NO_ERROR = 0x100
H3_INTERNAL_ERROR = 0x102
H3_REQUEST_REJECTED = 0x10B
H3_REQUEST_CANCELLED = 0x10C
# Unsent response bytes a stream may hold before its handler waits.
_PARKED_MAX = 256 << 10


class Http3(StreamCarrier):
    """The HTTP/3 side of one QUIC connection (the `Carrier` of its
    exchanges)."""

    def __init__(self, server: Http3Server, conn: velk.H3Connection) -> None:
        self.server = server
        self.conn = conn
        self.limits = server.limits
        self.exchanges: dict[int, Exchange] = {}
        self.tasks: set[asyncio.Task[None]] = set()
        self.window_waiters: list[asyncio.Future[None]] = []
        self.goaway_sent: int | None = None
        self.wake_scheduled = False
        self.done = False
        self.client: tuple[str, int] | None = None

    # -- input -----------------------------------------------------------

    def pump(self) -> None:
        conn = self.conn
        if self.client is None:
            address = self.server.endpoint.peer_address(conn)
            if address:
                host, port = unpack_address(address)[:2]
                self.client = (host, port)
        while (ev := conn.next_event()) is not velk.NEED_DATA:
            if ev is velk.CONNECTION_CLOSED:
                self.lost()
                return
            if isinstance(ev, velk.Data):
                ex = self.exchanges.get(ev.stream_id)
                if ex is None or ex.response_ended or ex.disconnected:
                    # Nobody reads it: its credit goes back at once.
                    conn.consume_data(ev.stream_id, len(ev.data))
                    continue
                ex.received += len(ev.data)
                if ex.received > self.limits.max_body:
                    conn.consume_data(ev.stream_id, len(ev.data))
                    self.refuse_too_large(ex)
                    continue
                ex.feed(ev.data)
            elif isinstance(ev, velk.Request):
                self.start_exchange(ev)
            elif isinstance(ev, velk.EndOfMessage):
                ex = self.exchanges.get(ev.stream_id)
                if ex is not None:
                    ex.feed_end(list(ev.trailers))
                    if ex.response_ended:
                        self.finish(ex)
            elif isinstance(ev, velk.RstStream):
                ex = self.exchanges.get(ev.stream_id)
                if ex is not None:
                    ex.lose()
                    self.finish(ex)
        self.wake_writers()

    def wake_writers(self) -> None:
        if self.window_waiters:
            waiters, self.window_waiters = self.window_waiters, []
            for w in waiters:
                if not w.done():
                    w.set_result(None)

    def start_exchange(self, req: velk.Request) -> None:
        sid = req.stream_id
        if self.goaway_sent is not None and sid >= self.goaway_sent:
            self.conn.stream(sid).reset(H3_REQUEST_REJECTED)
            return
        headers = req.headers
        hl = headers.to_list() if not isinstance(headers, list) else headers
        ex = Exchange(self, req.method, req.target, req.path, req.query, hl, "3", "https",
                      self.client, self.server.address, True, req.end_stream,
                      self.limits.read_timeout, sid)
        self.exchanges[sid] = ex
        task = self.server.loop.create_task(self.run(ex))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def run(self, ex: Exchange) -> None:
        try:
            await self.server.handler(ex)
        except ClientDisconnected:
            pass
        finally:
            if not ex.response_ended and not ex.disconnected and not self.done:
                if not ex.response_started:
                    await answer_internal_error(ex)
                else:
                    self.reset(ex, H3_INTERNAL_ERROR)
            if ex.response_ended and not ex.body_ended:
                # Answered without reading the whole body: the rest is
                # taken and dropped as it comes.
                self.finish(ex)

    # -- output (the Carrier side of Exchange) ----------------------------

    stream_gone = velk.ProtocolError

    def response_headers(self, headers: Headers) -> Headers:
        extra = self.server.extra_headers
        if extra:
            headers = headers + extra
        # Connection-specific fields have no place in HTTP/3 (RFC 9114 §4.2).
        return [(n.lower(), v) for n, v in headers if n.lower() not in _CONNECTION_FIELDS]

    def kick(self) -> None:
        self.wake_soon()

    async def wait_writable(self, ex: Exchange) -> None:
        stream = self.conn.stream(ex.stream_id)
        while not ex.disconnected and not self.done and \
                (stream.pending_bytes or 0) > _PARKED_MAX:
            self.server.udp.wake(self.conn)  # what can leave, leaves now
            if (stream.pending_bytes or 0) <= _PARKED_MAX:
                break
            w = self.server.loop.create_future()
            self.window_waiters.append(w)
            try:
                async with asyncio.timeout(self.limits.write_timeout):
                    await w
            except TimeoutError:
                self.reset(ex, H3_REQUEST_CANCELLED)
        if ex.disconnected or self.done:
            raise ClientDisconnected("the client went away")

    def body_taken(self, ex: Exchange, n: int) -> None:
        if n and not self.done:
            try:
                self.conn.consume_data(ex.stream_id, n)
            except velk.ProtocolError:
                return
            self.wake_soon()

    def body_timed_out(self, ex: Exchange) -> None:
        self.reset(ex, H3_REQUEST_CANCELLED)

    def give_back(self, ex: Exchange) -> None:
        """Credit for body bytes queued and never read."""
        if ex.queued and not self.done:
            try:
                self.conn.consume_data(ex.stream_id, ex.queued)
            except velk.ProtocolError:
                pass
        ex.discard_body()

    def wake_soon(self) -> None:
        """Sends what the handlers queued once this turn of the loop is over."""
        if not self.wake_scheduled:
            self.wake_scheduled = True
            self.server.loop.call_soon(self._wake_now)

    def _wake_now(self) -> None:
        self.wake_scheduled = False
        if not self.done:
            self.server.udp.wake(self.conn)

    # -- stream ends -------------------------------------------------------

    def response_done(self, ex: Exchange) -> None:
        if ex.body_ended:
            self.finish(ex)

    def finish(self, ex: Exchange) -> None:
        if self.exchanges.pop(ex.stream_id, None) is None:
            return
        self.give_back(ex)
        if not self.exchanges and self.goaway_sent is not None:
            self.server.connection_idle(self)

    def reset(self, ex: Exchange, code: int) -> None:
        ex.lose()
        if not self.done:
            try:
                self.conn.stream(ex.stream_id).reset(code)
            except velk.ProtocolError:
                pass
            self.wake_soon()
        self.finish(ex)

    def refuse_too_large(self, ex: Exchange) -> None:
        """413 when no response has begun; the handler sees the client gone,
        and the rest of the body is taken and dropped as it comes (a reset
        of the stream could cut the 413 short before the client reads it).
        A response under way is reset."""
        if ex.response_started:
            self.reset(ex, H3_REQUEST_CANCELLED)
            return
        ex._started = ex._ended = True
        ex.status = 413
        try:
            self.conn.stream(ex.stream_id).send_response(413, [(b"content-length", b"0")], True)
        except velk.ProtocolError:
            pass
        self.wake_soon()
        ex.lose()
        self.finish(ex)

    # -- the connection's end ---------------------------------------------

    def shutdown(self) -> None:
        """GOAWAY naming the first request stream not served."""
        if self.goaway_sent is None and not self.done:
            self.goaway_sent = max(self.exchanges, default=-4) + 4
            try:
                self.conn.shutdown(self.goaway_sent)
            except velk.ProtocolError:
                pass
            self.wake_soon()

    def lost(self) -> None:
        self.done = True
        for ex in list(self.exchanges.values()):
            ex.lose()
        self.exchanges.clear()
        self.wake_writers()


class Http3Server:
    """A velk HTTP/3 server on one UDP socket; see `serve_http3`."""

    def __init__(self, handler: Handler, limits: Limits, credentials: dict[str, object],
                 extra_headers: Headers) -> None:
        self.handler = handler
        self.limits = limits
        self.extra_headers = extra_headers
        self.loop = asyncio.get_running_loop()
        self.credentials = credentials
        self.connections: dict[velk.H3Connection, Http3] = {}
        self.endpoint = QuicEndpoint(self._options, max_connections=limits.max_connections,
                                     on_forget=self._forget)
        self.udp: UdpEndpoint
        self.address: tuple[str, int] | None = None
        self._idle: asyncio.Event | None = None

    def _options(self, first_dcid: bytes) -> dict[str, object]:
        return {"credentials": self.credentials,
                "transport_params": {"max_idle_timeout": int(self.limits.idle_timeout * 1000)},
                "handshake_timeout": int(self.limits.handshake_timeout * 1e6)}

    def _on_event(self, event: EndpointEvent) -> None:
        if event.kind == "accepted":
            h3 = Http3(self, event.connection)
            self.connections[event.connection] = h3
            if self._idle is not None:
                h3.shutdown()

    def _forget(self, conn: velk.H3Connection) -> None:
        h3 = self.connections.pop(conn, None)
        if h3 is not None:
            h3.lost()
        self.connection_idle(None)

    def _news(self, conn: velk.H3Connection) -> None:
        h3 = self.connections.get(conn)
        if h3 is not None and not h3.done:
            h3.pump()

    def connection_idle(self, h3: Http3 | None) -> None:
        if self._idle is not None and not any(c.exchanges for c in self.connections.values()):
            self._idle.set()

    @property
    def port(self) -> int:
        return self.udp.local_address[1]

    async def close(self) -> None:
        """GOAWAY everywhere; requests in flight get `shutdown_timeout` to
        finish; then every connection is closed and the socket too."""
        self._idle = asyncio.Event()
        for h3 in list(self.connections.values()):
            h3.shutdown()
        self.connection_idle(None)
        try:
            async with asyncio.timeout(self.limits.shutdown_timeout):
                await self._idle.wait()
        except TimeoutError:
            pass
        await self.udp.shutdown(H3_NO_ERROR, timeout=1.0)
        for h3 in list(self.connections.values()):
            h3.lost()
        self.connections.clear()

    async def __aenter__(self) -> Http3Server:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


async def serve_http3(handler: Handler, host: str = "127.0.0.1", port: int = 0, *,
                      certfile: str | os.PathLike[str], keyfile: str | os.PathLike[str] | None = None,
                      limits: Limits | None = None, reuse_port: bool = False,
                      extra_headers: Headers | None = None) -> Http3Server:
    """Starts serving HTTP/3 on UDP host:port with the PEM chain `certfile`
    and the P-256 PEM key `keyfile` (default: in `certfile`) and returns
    the server."""
    credentials = load_pem(certfile, keyfile if keyfile is not None else certfile)
    server = Http3Server(handler, limits or Limits(), credentials, extra_headers or [])
    server.udp = await UdpEndpoint.open(server.endpoint, host, port, handler=server._news,
                                        on_event=server._on_event, reuse_port=reuse_port)
    server.address = server.udp.local_address
    return server
