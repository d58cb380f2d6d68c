"""HTTP/2 on one connection, for `velk.aio.server`.

Every request stream gets an `Exchange` and a handler task. Flow control
holds end to end: the engine returns receive credit (WINDOW_UPDATE) only as
it delivers DATA events, so while any request holds `Limits.body_buffer`
unread bytes this loop stops taking events and stops reading the socket; the
client's windows then close. On the send side a handler waits while its
stream has body bytes parked for want of window, and while the socket's
buffer is full.

Timeouts: with no stream in progress the connection is closed (GOAWAY first)
`idle_timeout` after its last stream ended; a stream whose client grants no
window for `write_timeout` is reset. Graceful shutdown sends GOAWAY, refuses
streams opened after it and closes once every stream is answered.
"""

from __future__ import annotations

import asyncio

import velk
from velk.aio.exchange import ClientDisconnected, Exchange, Headers, answer_internal_error
from velk.aio.site import Site
from velk.aio.stream_carrier import StreamCarrier

NO_ERROR = 0
INTERNAL_ERROR = 2
REFUSED_STREAM = 7
CANCEL = 8


class Http2(StreamCarrier):
    """The HTTP/2 loop of one connection."""

    def __init__(self, site: Site, conn: velk.H2Connection | None = None) -> None:
        self.site = site
        self.link = site.link
        self.limits = site.limits
        self.conn = conn if conn is not None else velk.H2Connection(velk.SERVER)
        self.exchanges: dict[int, Exchange] = {}
        self.tasks: set[asyncio.Task[None]] = set()
        self.blocked_by: Exchange | None = None
        self.window_waiters: list[asyncio.Future[None]] = []
        self.goaway_sent: int | None = None  # last stream id announced
        self.flush_scheduled = False
        self.unflushed = 0  # body bytes queued since the last write
        # After an h2c upgrade: the HTTP/1.1 body of the request on stream 1.
        self.upgraded_body: bytes | None = None
        self.opened = 0
        self.done = False
        site.link.set_timer(site.limits.idle_timeout)

    # -- input -----------------------------------------------------------

    def data_received(self, data: bytes) -> None:
        if self.done:
            return
        self.conn.receive_data(data)
        self.pump()

    def eof_received(self) -> None:
        self.close()

    def pump(self) -> None:
        """Takes events until the engine needs data or a request's body
        buffer is full."""
        conn = self.conn
        window_moved = False
        try:
            while self.blocked_by is None and not self.done:
                ev = conn.next_event()
                if ev is velk.NEED_DATA:
                    break
                if isinstance(ev, velk.Data):
                    ex = self.exchanges.get(ev.stream_id)
                    if ex is None or ex.response_ended or ex.disconnected:
                        continue  # the handler is done with it: dropped
                    ex.received += len(ev.data)
                    if ex.received > self.limits.max_body:
                        self.refuse_too_large(ex)
                        continue
                    ex.feed(ev.data)
                    if ex.queued >= self.limits.body_buffer:
                        self.blocked_by = ex
                        self.link.pause_reading()
                elif isinstance(ev, velk.Request):
                    self.start_exchange(ev)
                elif isinstance(ev, velk.EndOfMessage):
                    ex = self.exchanges.get(ev.stream_id)
                    if ex is not None:
                        ex.feed_end(ev.trailers)
                        if ex.response_ended:
                            self.finish(ex)
                elif isinstance(ev, (velk.WindowUpdate, velk.Settings)):
                    window_moved = True
                elif isinstance(ev, velk.RstStream):
                    ex = self.exchanges.get(ev.stream_id)
                    if ex is not None:
                        ex.lose()
                        self.finish(ex)
                elif isinstance(ev, velk.GoAway):
                    if ev.error_code != NO_ERROR:
                        self.abort_all()
                        return
                    self.shutdown()
                elif ev is velk.CONNECTION_CLOSED:
                    self.close()
                    return
        except velk.RemoteProtocolError:
            # The engine has queued a GOAWAY naming the error: send it, hang up.
            self.flush()
            self.abort_all()
            return
        self.flush()
        if window_moved and self.window_waiters:
            waiters, self.window_waiters = self.window_waiters, []
            for w in waiters:
                if not w.done():
                    w.set_result(None)

    def start_exchange(self, req: velk.Request) -> None:
        sid = req.stream_id
        if self.goaway_sent is not None and sid > self.goaway_sent:
            self.conn.stream(sid).reset(REFUSED_STREAM)
            return
        headers = req.headers
        hl = headers.to_list() if not isinstance(headers, list) else headers
        upgraded = sid == 1 and self.upgraded_body is not None
        ex = Exchange(self, req.method, req.target, req.path, req.query, hl, "2",
                      self.site.scheme, self.site.client, self.site.server, True,
                      req.end_stream and not upgraded, self.limits.read_timeout, sid)
        self.exchanges[sid] = ex
        if upgraded:
            # Its body came as HTTP/1.1 before the switch; no END_STREAM follows.
            if self.upgraded_body:
                ex.feed(self.upgraded_body)
            ex.feed_end([])
            self.upgraded_body = None
        self.link.clear_timer()
        task = self.link.loop.create_task(self.run(ex))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        self.opened += 1
        if self.opened == _STREAM_BUDGET:
            # The engine serves a bounded number of streams per connection:
            # ask the client to go on on a new connection before that.
            self.shutdown()

    async def run(self, ex: Exchange) -> None:
        try:
            await self.site.handler(ex)
        except ClientDisconnected:
            pass
        finally:
            if not ex.response_ended and not ex.disconnected and not self.done:
                if not ex.response_started:
                    await answer_internal_error(ex)
                else:
                    self.reset(ex, INTERNAL_ERROR)

    # -- output (the Carrier side of Exchange) ----------------------------

    stream_gone = velk.LocalProtocolError

    def response_headers(self, headers: Headers) -> Headers:
        if self.site.extra_headers:
            headers = headers + self.site.extra_headers
        # Connection-specific fields have no place in HTTP/2 (RFC 9113 §8.2.2).
        return [(n, v) for n, v in headers if n.lower() not in _CONNECTION_FIELDS]

    def kick(self) -> None:
        self.flush_soon()

    def send_body(self, ex: Exchange, data: bytes, end: bool) -> None:
        self.unflushed += len(data)
        self.write_body(ex, data, end)

    async def wait_writable(self, ex: Exchange) -> None:
        if self.unflushed >= _FLUSH_AT:
            self.flush()  # bulk body: write now, so that a full socket is seen
        stream = self.conn.stream(ex.stream_id)
        # Parked bytes wait for the client's window: one window's worth may
        # wait here, more makes the handler wait.
        while (stream.pending_bytes or 0) > _PARKED_MAX and not ex.disconnected:
            w = self.link.loop.create_future()
            self.window_waiters.append(w)
            try:
                async with asyncio.timeout(self.limits.write_timeout):
                    await w
            except TimeoutError:
                self.reset(ex, CANCEL)
        if self.link.paused and not await self.link.drain(self.limits.write_timeout):
            self.abort_all()
        if ex.disconnected:
            raise ClientDisconnected("the client went away")

    def body_taken(self, ex: Exchange, n: int) -> None:
        if ex is self.blocked_by and ex.queued < self.limits.body_buffer // 2:
            self.unblock()

    def body_timed_out(self, ex: Exchange) -> None:
        self.reset(ex, CANCEL)

    def flush(self) -> None:
        self.unflushed = 0
        out = self.conn.data_to_send()
        if out:
            self.link.write(out)

    def flush_soon(self) -> None:
        """Writes what the handlers queued once this turn of the event loop
        is over: many streams' responses leave in one write."""
        if not self.flush_scheduled:
            self.flush_scheduled = True
            self.link.loop.call_soon(self._flush_now)

    def _flush_now(self) -> None:
        self.flush_scheduled = False
        if not self.done:
            self.flush()

    # -- stream ends -------------------------------------------------------

    def response_done(self, ex: Exchange) -> None:
        if ex.body_ended:
            self.finish(ex)
        elif ex is self.blocked_by:
            ex.discard_body()
            self.unblock()

    def finish(self, ex: Exchange) -> None:
        """The stream is over for this loop (its response may still be parked
        in the engine, which sends it as the window opens)."""
        if self.exchanges.pop(ex.stream_id, None) is None:
            return
        if ex is self.blocked_by:
            self.unblock()
        if not self.exchanges:
            if self.goaway_sent is not None:
                self.close_when_flushed()
            else:
                self.link.set_timer(self.limits.idle_timeout)

    def unblock(self) -> None:
        self.blocked_by = None
        self.link.resume_reading()
        self.pump()

    def reset(self, ex: Exchange, code: int) -> None:
        ex.lose()
        self.conn.stream(ex.stream_id).reset(code)
        self.flush()
        self.finish(ex)

    def refuse_too_large(self, ex: Exchange) -> None:
        """413 when no response has begun, then the rest of the body is
        refused with RST_STREAM(NO_ERROR) (RFC 9113 §8.1)."""
        stream = self.conn.stream(ex.stream_id)
        if not ex.response_started:
            ex._started = ex._ended = True
            stream.send_response(413, [(b"content-length", b"0")], True)
        self.reset(ex, NO_ERROR if ex.response_ended else CANCEL)

    # -- the connection's end ---------------------------------------------

    def on_deadline(self) -> None:
        """Idle for `idle_timeout`: GOAWAY and close."""
        if not self.exchanges:
            self.conn.close(NO_ERROR)
            self.flush()
            self.close()

    def shutdown(self) -> None:
        """Graceful: GOAWAY, finish the streams in progress, then close."""
        if self.goaway_sent is None:
            self.goaway_sent = max(self.exchanges, default=0)
            self.conn.close(NO_ERROR, self.goaway_sent)
            self.flush()
        if not self.exchanges:
            self.close_when_flushed()

    def close_when_flushed(self) -> None:
        if not self.conn.has_pending_send():
            self.close()
        else:
            self.link.set_timer(self.limits.write_timeout)

    def busy(self) -> bool:
        return bool(self.exchanges)

    def abort_all(self) -> None:
        for ex in list(self.exchanges.values()):
            ex.lose()
        self.exchanges.clear()
        if not self.done and not self.link.closed:
            self.flush()  # what the handlers queued this turn, GOAWAY included
        self.done = True
        self.link.close()

    def close(self) -> None:
        self.abort_all()

    def connection_lost(self) -> None:
        self.done = True
        for ex in self.exchanges.values():
            ex.lose()
        self.exchanges.clear()
        for w in self.window_waiters:
            if not w.done():
                w.set_result(None)


_PARKED_MAX = 65535
# Body bytes queued before a handler's send writes them out at once rather
# than at the end of the loop's turn.
_FLUSH_AT = 256 << 10
# The engine fails a connection whose client opens more than 4096 streams;
# GOAWAY leaves room for a full set of concurrent streams (128) after it.
_STREAM_BUDGET = 4096 - 128
_CONNECTION_FIELDS = frozenset((b"connection", b"keep-alive", b"proxy-connection",
                                b"transfer-encoding", b"upgrade"))
