"""The transport side of one connection: writing with backpressure, the
connection's deadline, and closing."""

from __future__ import annotations

import asyncio
import math


class Link:
    """Wraps an asyncio transport for the protocol loops.

    `deadline` is a monotonic time (the loop's clock) at which the server's
    sweep calls the connection's `on_deadline`; math.inf means none. Writes
    never wait; `drain` waits while the transport's buffer is above its high
    mark, for at most `write_timeout` seconds, then aborts the connection.
    """

    __slots__ = ("transport", "loop", "deadline", "paused", "closed", "_drain_waiters",
                 "_reading_paused")

    def __init__(self, transport: asyncio.Transport, loop: asyncio.AbstractEventLoop) -> None:
        self.transport = transport
        self.loop = loop
        self.deadline = math.inf
        self.paused = False
        self.closed = False
        self._reading_paused = False
        self._drain_waiters: list[asyncio.Future[None]] = []

    def write(self, data: bytes) -> None:
        if data and not self.closed:
            self.transport.write(data)

    async def drain(self, write_timeout: float) -> bool:
        """Waits until the transport takes more; False when the connection
        closed or timed out (and has been aborted) meanwhile."""
        while self.paused and not self.closed:
            w = self.loop.create_future()
            self._drain_waiters.append(w)
            try:
                async with asyncio.timeout(write_timeout):
                    await w
            except TimeoutError:
                self.abort()
                return False
        return not self.closed

    def pause_writing(self) -> None:
        self.paused = True

    def resume_writing(self) -> None:
        self.paused = False
        self._wake()

    def _wake(self) -> None:
        waiters, self._drain_waiters = self._drain_waiters, []
        for w in waiters:
            if not w.done():
                w.set_result(None)

    def pause_reading(self) -> None:
        if not self._reading_paused and not self.closed:
            self._reading_paused = True
            self.transport.pause_reading()

    def resume_reading(self) -> None:
        if self._reading_paused and not self.closed:
            self._reading_paused = False
            self.transport.resume_reading()

    def set_timer(self, seconds: float) -> None:
        self.deadline = self.loop.time() + seconds

    def clear_timer(self) -> None:
        self.deadline = math.inf

    def close(self) -> None:
        """Closes after the buffered bytes are written."""
        if not self.closed:
            self.closed = True
            self.deadline = math.inf
            self.transport.close()
            self._wake()

    def half_close(self) -> bool:
        """Sends FIN after the buffered bytes and keeps reading; False when
        the transport cannot end one direction alone (TLS)."""
        if self.closed or not self.transport.can_write_eof():
            return False
        self.transport.write_eof()
        return True

    def abort(self) -> None:
        """Drops the connection at once, buffered bytes included."""
        self.closed = True
        self.deadline = math.inf
        self.transport.abort()
        self._wake()

    def lost(self) -> None:
        """The transport is gone (connection_lost)."""
        self.closed = True
        self.deadline = math.inf
        self._wake()
