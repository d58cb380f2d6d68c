"""HTTP/1.1 on one connection, for `velk.aio.server`.

One request at a time: the head is parsed, an `Exchange` is handed to the
handler, body bytes are fed to it as it takes them (reading pauses while it
holds `Limits.body_buffer`), and once both the response and the request body
have ended the next cycle starts with whatever the client pipelined.

Timeouts: a connection waiting for a request is closed `idle_timeout` after
its last response; a head must arrive whole within `read_timeout` of its first
byte (a client trickling a head is closed with 408 when the time is up).
"""

from __future__ import annotations

import asyncio
from typing import Callable

import velk
from velk.aio.exchange import ClientDisconnected, Exchange, Headers, answer_internal_error
from velk.aio.site import Site
# Takes the connection over after a request asking for h2c (body read whole);
# returns True when it has.
Upgrade = Callable[[velk.H1Connection, velk.Request, bytes], bool]

_NO_BODY_STATUS = (204, 304)

# How long a connection refused with 413 keeps reading (and dropping) the rest
# of the body before it is closed.
LINGER_SECONDS = 2.0


class Http1:
    """The HTTP/1.1 loop of one connection."""

    def __init__(self, site: Site, upgrade: Upgrade | None = None) -> None:
        self.site = site
        self.link = site.link
        self.limits = site.limits
        self.upgrade = upgrade
        self.conn = velk.H1Connection(velk.SERVER)
        self.ex: Exchange | None = None
        self.task: asyncio.Task[None] | None = None
        self.head_started = False
        self.closing = False
        self.upgrade_body: bytearray | None = None
        self.done = False  # handed over (h2c) or closed
        site.link.set_timer(site.limits.idle_timeout)

    # -- input -----------------------------------------------------------

    def data_received(self, data: bytes) -> None:
        if self.done:
            return
        self.conn.receive_data(data)
        if self.ex is None and not self.head_started:
            self.head_started = True
            self.link.set_timer(self.limits.read_timeout)
        self.pump()

    def eof_received(self) -> None:
        if not self.done:
            self.conn.receive_data(b"")
            self.pump()

    def pump(self) -> None:
        """Takes events while someone wants them."""
        conn = self.conn
        link = self.link
        try:
            while not self.done and not link.closed:
                ex = self.ex
                if ex is None:
                    if self.closing:
                        self.close()
                        return
                    ev = conn.next_event()
                    if ev is velk.NEED_DATA:
                        return
                    if ev is velk.CONNECTION_CLOSED:
                        self.close()
                        return
                    assert isinstance(ev, velk.Request)
                    self.start_exchange(ev)
                    continue
                if ex.body_ended:
                    if not ex.response_ended:
                        # The request is read: wait for the response before
                        # reading what the client may have pipelined.
                        link.pause_reading()
                    return
                if ex.queued >= self.limits.body_buffer:
                    link.pause_reading()
                    return
                ev = conn.next_event()
                if ev is velk.NEED_DATA:
                    return
                if isinstance(ev, velk.Data):
                    ex.received += len(ev.data)
                    if ex.received > self.limits.max_body:
                        self.refuse_too_large(ex)
                        return
                    if self.upgrade_body is not None:
                        self.upgrade_body += ev.data
                    elif not ex.response_ended:
                        ex.feed(ev.data)
                elif isinstance(ev, velk.EndOfMessage):
                    ex.feed_end(ev.trailers)
                    if self.upgrade_body is not None and self.try_upgrade(ex):
                        return
                    if ex.response_ended:
                        self.next_cycle()
                else:  # CONNECTION_CLOSED: the client left mid-body
                    ex.lose()
                    self.close()
                    return
        except velk.RemoteProtocolError:
            self.bad_request()

    def start_exchange(self, req: velk.Request) -> None:
        self.head_started = False
        self.link.clear_timer()
        headers = req.headers
        hl = headers.to_list(lowercase_names=True) if not isinstance(headers, list) else \
            [(n.lower(), v) for n, v in headers]
        te_trailers = False
        for n, v in hl:
            if n == b"te" and b"trailers" in v.lower():
                te_trailers = True
                break
        ex = Exchange(self, req.method, req.target, req.path, req.query, hl,
                      req.http_version.decode(), self.site.scheme, self.site.client, self.site.server,
                      te_trailers, req.end_stream, self.limits.read_timeout)
        self.ex = ex
        if not req.end_stream and _declared_length(hl) > self.limits.max_body:
            self.refuse_too_large(ex)
            return
        if self.upgrade is not None and self.conn.upgrade() is not None:
            # Decided once the body is in (`try_upgrade` starts the handler
            # itself when the request stays HTTP/1.1).
            self.upgrade_body = bytearray()
            if req.end_stream:
                self.try_upgrade(ex)
            return
        if req.expect_continue:
            self.conn.send_informational(100)
            self.link.write(self.conn.data_to_send())
        self.task = self.link.loop.create_task(self.run(ex))

    def try_upgrade(self, ex: Exchange) -> bool:
        body = bytes(self.upgrade_body or b"")
        self.upgrade_body = None
        assert self.upgrade is not None
        # The Request is gone by now: rebuild what the upgrade needs from it.
        if self.upgrade(self.conn, _RequestView(ex), body):  # type: ignore[arg-type]
            self.done = True
            return True
        # Not an h2c upgrade after all: serve it as plain HTTP/1.1.
        if body:
            ex.feed(body)
        ex.feed_end([])
        self.task = self.link.loop.create_task(self.run(ex))
        return False

    async def run(self, ex: Exchange) -> None:
        try:
            await self.site.handler(ex)
        except ClientDisconnected:
            pass
        finally:
            if ex is self.ex and not ex.response_ended and not self.link.closed:
                if not ex.response_started:
                    await answer_internal_error(ex)
                else:
                    self.link.abort()  # a body cut short cannot be told apart otherwise

    # -- output (the Carrier side of Exchange) ----------------------------

    def send_response(self, ex: Exchange, status: int, headers: Headers, body: bytes,
                      end: bool) -> None:
        conn = self.conn
        if self.site.extra_headers:
            headers = headers + self.site.extra_headers
        if self.closing:
            headers = headers + [(b"connection", b"close")]
        if status >= 200 and status not in _NO_BODY_STATUS and ex.method != b"HEAD":
            framed = chunked = False
            for n, _ in headers:
                ln = n.lower()
                if ln == b"content-length":
                    framed = True
                elif ln == b"transfer-encoding":
                    framed = chunked = True
            if ex.wants_trailers and ex.trailers_allowed and not chunked:
                # Trailers need the chunked coding: it replaces a length.
                headers = [(n, v) for n, v in headers if n.lower() != b"content-length"]
                headers.append((b"transfer-encoding", b"chunked"))
            elif not framed:
                if end:
                    headers = headers + [(b"content-length", str(len(body)).encode())]
                else:
                    headers = headers + [(b"transfer-encoding", b"chunked")]
        conn.send_response(status, headers)
        if body:
            conn.send_data(body)
        if end:
            conn.end_message()
        self.link.write(conn.data_to_send())
        if end:
            self.response_done(ex)

    def send_body(self, ex: Exchange, data: bytes, end: bool) -> None:
        conn = self.conn
        if data:
            conn.send_data(data)
        if end:
            conn.end_message()
        self.link.write(conn.data_to_send())
        if end:
            self.response_done(ex)

    def send_end(self, ex: Exchange, trailers: Headers | None) -> None:
        self.conn.end_message(trailers or None)
        self.link.write(self.conn.data_to_send())
        self.response_done(ex)

    async def wait_writable(self, ex: Exchange) -> None:
        if self.link.paused and not await self.link.drain(self.limits.write_timeout):
            ex.lose()
            raise ClientDisconnected("the client is not reading its response")
        if ex.disconnected:
            raise ClientDisconnected("the client went away")

    def body_taken(self, ex: Exchange, n: int) -> None:
        if ex is self.ex and ex.queued < self.limits.body_buffer // 2:
            self.link.resume_reading()
            self.pump()

    def body_timed_out(self, ex: Exchange) -> None:
        ex.lose()
        self.link.abort()

    # -- the cycle -------------------------------------------------------

    def response_done(self, ex: Exchange) -> None:
        if ex is not self.ex:
            return
        if self.conn.should_close() or self.closing:
            self.close()
        elif ex.body_ended:
            self.next_cycle()
        else:
            # The handler answered without reading the whole body: drop the
            # rest as it comes, then carry on with the next request.
            ex.discard_body()
            self.link.set_timer(self.limits.read_timeout)
            self.link.resume_reading()
            self.pump()

    def next_cycle(self) -> None:
        self.conn.start_next_cycle()
        self.ex = None
        self.link.set_timer(self.limits.idle_timeout)
        self.link.resume_reading()
        self.pump()

    def refuse_too_large(self, ex: Exchange) -> None:
        """413 and close; a response already begun is cut instead."""
        ex.lose()
        if ex.response_started:
            self.link.abort()
            return
        ex._started = ex._ended = True
        self.answer_and_close(413, linger=True)
        # The client may still be sending the body: closing a socket with
        # unread input resets it, which can destroy the 413 before the client
        # reads it. So the server stops writing and drops the input until the
        # client closes or LINGER_SECONDS pass.
        if self.link.half_close():
            self.link.set_timer(LINGER_SECONDS)
            self.link.resume_reading()
        else:
            self.link.close()

    def bad_request(self) -> None:
        ex = self.ex
        if ex is not None:
            ex.lose()
        if ex is None or not ex.response_started:
            self.answer_and_close(400)
        else:
            self.close()

    # -- the connection's end ---------------------------------------------

    def on_deadline(self) -> None:
        """The idle or head timeout expired."""
        if self.ex is None and self.head_started:
            self.answer_and_close(408)
            return
        if self.ex is not None:
            self.ex.lose()
        self.close()

    def answer_and_close(self, status: int, linger: bool = False) -> None:
        """An empty error response from the server itself, then the end
        (`linger`: the caller ends the connection)."""
        try:
            self.conn.send_response(status, [(b"content-length", b"0"),
                                             (b"connection", b"close")])
            self.conn.end_message()
            self.link.write(self.conn.data_to_send())
        except velk.LocalProtocolError:
            pass  # a response had already begun: just hang up
        if linger:
            self.done = True
        else:
            self.close()

    def shutdown(self) -> None:
        """Graceful: closes now when idle, else after the current response."""
        self.closing = True
        if self.ex is None:
            self.close()

    def busy(self) -> bool:
        return self.ex is not None

    def close(self) -> None:
        self.done = True
        if self.ex is not None and not self.ex.response_ended:
            self.ex.lose()
        self.link.close()

    def connection_lost(self) -> None:
        self.done = True
        if self.ex is not None:
            self.ex.lose()


class _RequestView:
    """What `upgrade_h2c` reads of a request, rebuilt from its Exchange."""

    def __init__(self, ex: Exchange) -> None:
        self.method = ex.method
        self.target = ex.target
        self.headers = ex.headers


def _declared_length(headers: Headers) -> int:
    """The request's Content-Length, 0 without one (the engine has checked it)."""
    for name, value in headers:
        if name == b"content-length":
            return int(value)
    return 0

