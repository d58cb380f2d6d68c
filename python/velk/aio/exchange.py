"""One request and its response, the same on every protocol.

The connection loops (`velk.aio.http1`, `velk.aio.http2`) create an `Exchange`
for each request head they receive and hand it to the application's handler.
The handler reads the request body with `receive`, answers with
`start_response`, `send` and `end`, and learns of a vanished client through
`ClientDisconnected` or `wait_disconnected`. What differs per protocol lives
behind the small `Carrier` interface each connection implements.

Body bytes are queued here only up to the connection's cap: the connection
stops reading (and, on HTTP/2, stops returning flow-control credit) while the
queue is full, and `receive` resumes it as the handler takes bytes.
"""

from __future__ import annotations

import asyncio
from collections import deque
from typing import Protocol

Headers = list[tuple[bytes, bytes]]


class ClientDisconnected(OSError):
    """The client went away (closed, reset, timed out or cancelled the
    stream) before the exchange ended."""


class Carrier(Protocol):
    """What an exchange needs from the connection that carries it."""

    def send_response(self, ex: Exchange, status: int, headers: Headers, body: bytes,
                      end: bool) -> None: ...
    def send_body(self, ex: Exchange, data: bytes, end: bool) -> None: ...
    def send_end(self, ex: Exchange, trailers: Headers | None) -> None: ...
    async def wait_writable(self, ex: Exchange) -> None: ...
    def body_taken(self, ex: Exchange, n: int) -> None: ...
    def body_timed_out(self, ex: Exchange) -> None: ...


class Exchange:
    """A request received and the response being sent to it.

    Request attributes: `method`, `target`, `path`, `query` (bytes),
    `headers` (lowercase names), `http_version` ("1.1" or "2"), `scheme`
    ("http" or "https"), `client` and `server` ((host, port) or None).
    `trailers_allowed` says whether `end` can send trailers: always on
    HTTP/2, on HTTP/1.1 when the client announced ``TE: trailers``.
    """

    __slots__ = ("method", "target", "path", "query", "headers", "http_version", "scheme",
                 "client", "server", "trailers_allowed", "trailers", "read_timeout",
                 "_carrier", "_chunks", "_queued", "_body_ended", "_waiter",
                 "_gone", "_gone_waiters", "_started", "_ended", "_no_body", "stream_id", "status",
                 "received", "wants_trailers")

    def __init__(self, carrier: Carrier, method: bytes, target: bytes, path: bytes,
                 query: bytes, headers: Headers, http_version: str, scheme: str,
                 client: tuple[str, int] | None, server: tuple[str, int] | None,
                 trailers_allowed: bool, body_ended: bool, read_timeout: float,
                 stream_id: int = 0) -> None:
        self.method = method
        self.target = target
        self.path = path
        self.query = query
        self.headers = headers
        self.http_version = http_version
        self.scheme = scheme
        self.client = client
        self.server = server
        self.trailers_allowed = trailers_allowed
        self.trailers: Headers = []
        self.read_timeout = read_timeout
        self.stream_id = stream_id
        self.status = 0
        # Request body bytes that arrived (the connection checks its cap).
        self.received = 0
        # Set before start_response when trailers will follow the body.
        self.wants_trailers = False
        self._no_body = method == b"HEAD"
        self._carrier = carrier
        self._chunks: deque[bytes] = deque()
        self._queued = 0
        self._body_ended = body_ended
        self._waiter: asyncio.Future[None] | None = None
        self._gone = False
        self._gone_waiters: list[asyncio.Future[None]] = []
        self._started = False
        self._ended = False

    # -- the request body ------------------------------------------------

    async def receive(self) -> bytes:
        """The next piece of the request body; b"" once it has ended.
        Raises ClientDisconnected when the client leaves first or sends
        nothing for `read_timeout` seconds while the body is awaited."""
        while True:
            if self._chunks:
                chunk = self._chunks.popleft()
                self._queued -= len(chunk)
                self._carrier.body_taken(self, len(chunk))
                return chunk
            if self._body_ended:
                return b""
            if self._gone:
                raise ClientDisconnected("the client went away")
            self._waiter = asyncio.get_running_loop().create_future()
            try:
                async with asyncio.timeout(self.read_timeout):
                    await self._waiter
            except TimeoutError:
                self._carrier.body_timed_out(self)
                raise ClientDisconnected("no request body bytes arrived in time") from None
            finally:
                self._waiter = None

    @property
    def queued(self) -> int:
        """Request body bytes received and not yet taken by `receive`."""
        return self._queued

    @property
    def body_ended(self) -> bool:
        return self._body_ended

    def feed(self, data: bytes) -> None:
        """Connection side: body bytes arrived."""
        self._chunks.append(data)
        self._queued += len(data)
        self._wake()

    def feed_end(self, trailers: Headers) -> None:
        """Connection side: the request body is complete."""
        self._body_ended = True
        self.trailers = trailers
        self._wake()

    def discard_body(self) -> None:
        """Connection side: the handler is done; drop what it did not read."""
        self._chunks.clear()
        self._queued = 0

    def _wake(self) -> None:
        w = self._waiter
        if w is not None and not w.done():
            w.set_result(None)

    # -- the client going away ---------------------------------------------

    @property
    def disconnected(self) -> bool:
        return self._gone

    def lose(self) -> None:
        """Connection side: the client is gone; every wait ends."""
        if self._gone:
            return
        self._gone = True
        self._chunks.clear()
        self._queued = 0
        self._wake()
        self._wake_gone()

    def _wake_gone(self) -> None:
        for w in self._gone_waiters:
            if not w.done():
                w.set_result(None)
        self._gone_waiters.clear()

    async def wait_disconnected(self) -> None:
        """Returns once the client has gone away or the response has ended:
        either way nothing more of this exchange reaches the client."""
        if self._gone or self._ended:
            return
        w = asyncio.get_running_loop().create_future()
        self._gone_waiters.append(w)
        try:
            await w
        finally:
            if w in self._gone_waiters:
                self._gone_waiters.remove(w)

    # -- the response ----------------------------------------------------

    @property
    def response_started(self) -> bool:
        return self._started

    @property
    def response_ended(self) -> bool:
        return self._ended

    async def start_response(self, status: int, headers: Headers, body: bytes = b"",
                             end: bool = False) -> None:
        """Sends the response head, with the first body bytes and the end of
        the response when `end` is set (one write for a whole small answer)."""
        if self._gone:
            raise ClientDisconnected("the client went away")
        if self._started:
            raise RuntimeError("the response has already started")
        self._started = True
        self.status = status
        if self._no_body or status in (204, 304):
            self._no_body = True
            body = b""
        if end:
            self._ended = True
        self._carrier.send_response(self, status, headers, body, end)
        if end:
            self._wake_gone()
        await self._carrier.wait_writable(self)

    async def send(self, data: bytes, end: bool = False) -> None:
        """Sends response body bytes; waits while the client is not taking
        them (flow control, a full socket buffer)."""
        if self._gone:
            raise ClientDisconnected("the client went away")
        if not self._started or self._ended:
            raise RuntimeError("send() needs a started, unfinished response")
        if end:
            self._ended = True
        if self._no_body:
            data = b""
        if data or end:
            self._carrier.send_body(self, data, end)
        if end:
            self._wake_gone()
        await self._carrier.wait_writable(self)

    async def end(self, trailers: Headers | None = None) -> None:
        """Ends the response, with trailers when `trailers_allowed`."""
        if self._gone:
            raise ClientDisconnected("the client went away")
        if not self._started or self._ended:
            raise RuntimeError("end() needs a started, unfinished response")
        self._ended = True
        self._carrier.send_end(self, trailers if self.trailers_allowed else None)
        self._wake_gone()
        await self._carrier.wait_writable(self)


async def answer_internal_error(ex: Exchange) -> None:
    """500 for a handler that ended without starting its response."""
    try:
        await ex.start_response(500, [(b"content-type", b"text/plain")],
                                b"Internal Server Error", end=True)
    except ClientDisconnected:
        pass
