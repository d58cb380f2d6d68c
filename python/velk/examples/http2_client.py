"""A minimal asyncio HTTP/2 client built on velk.H2Connection.

Requests run concurrently on one connection: each `request` call opens a
stream and waits for its own response, while one reader task feeds the
connection and hands the events to the waiting requests.

The client speaks HTTP/2 with prior knowledge only. An h2c upgrade would need
the client engine to take stream 1 as the one the HTTP/1.1 request opened, and
velk's client role has no such call (``initiate_upgrade_connection`` is for
servers), so h2c is left out here; the example server accepts both.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field

import velk

# The most response body one `request` holds in memory.
MAX_REPLY_BODY = 16 << 20

NO_ERROR = 0
CANCEL = 8


class ReplyTooLarge(Exception):
    """A response body outgrew the client's limit; its stream has been reset."""


@dataclass
class Reply:
    status: int
    headers: list[tuple[bytes, bytes]]
    body: bytes = b""
    trailers: list[tuple[bytes, bytes]] = field(default_factory=list)
    stream_id: int = 0


@dataclass
class _Waiting:
    done: asyncio.Future[Reply]
    reply: Reply | None = None
    body: bytearray = field(default_factory=bytearray)


class Client:
    """One HTTP/2 connection carrying any number of concurrent requests.

    A request raises ConnectionError when the connection closes, is reset or
    breaks the protocol before its response has ended, when its stream is
    reset, and when the server's GOAWAY leaves it unprocessed. Streams the
    GOAWAY still covers are completed; once none is left the connection ends.
    A response body beyond `max_reply_body` raises ReplyTooLarge.
    """

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                 conn: velk.H2Connection, max_reply_body: int = MAX_REPLY_BODY) -> None:
        self.reader = reader
        self.writer = writer
        self.conn = conn
        self.max_reply_body = max_reply_body
        self.waiting: dict[int, _Waiting] = {}
        self.closed: BaseException | None = None  # why requests can no longer be made
        self.reader_task: asyncio.Task[None] | None = None

    @classmethod
    async def connect(cls, host: str, port: int,
                      max_reply_body: int = MAX_REPLY_BODY) -> "Client":
        """Opens a connection and speaks HTTP/2 at once (prior knowledge)."""
        reader, writer = await asyncio.open_connection(host, port)
        conn = velk.H2Connection(velk.CLIENT)
        conn.initiate_connection()
        self = cls(reader, writer, conn, max_reply_body)
        self._flush()
        self.reader_task = asyncio.create_task(self._read())
        return self

    async def request(self, method: bytes, target: bytes, headers: list[tuple[bytes, bytes]],
                      body: list[bytes] | None = None,
                      trailers: list[tuple[bytes, bytes]] | None = None) -> Reply:
        if self.closed is not None:
            raise ConnectionError(f"the connection is closed ({self.closed})")
        stream = self.conn.send_request(method, target, b"2", headers)
        done: asyncio.Future[Reply] = asyncio.get_running_loop().create_future()
        self.waiting[stream.stream_id] = _Waiting(done)
        for piece in body or []:
            stream.send_data(piece)
        stream.end_message(trailers)
        self._flush()
        await self.writer.drain()
        return await done

    async def _read(self) -> None:
        """The reader task: feeds the connection until it ends, then fails
        whatever still waits."""
        reason: BaseException
        try:
            while True:
                chunk = await self.reader.read(65536)
                if not chunk:
                    reason = ConnectionError("the server closed the connection")
                    break
                self.conn.receive_data(chunk)
                ended = self._dispatch()
                self._flush()
                await self.writer.drain()
                if ended is not None:
                    reason = ended
                    break
        except velk.RemoteProtocolError as exc:
            self._flush()  # the GOAWAY the engine queued for the server
            reason = ConnectionError(f"the server broke the protocol: {exc}")
        except ConnectionError as exc:
            reason = exc
        self._end(reason)

    def _dispatch(self) -> BaseException | None:
        """Hands the events read so far to the waiting requests. Returns why
        the connection has ended when it has (a GOAWAY with nothing left to
        complete), else None."""
        while (ev := self.conn.next_event()) is not velk.NEED_DATA:
            if ev is velk.CONNECTION_CLOSED:
                return ConnectionError("the server closed the connection")
            if isinstance(ev, velk.GoAway):
                self._going_away(ev)
                continue
            sid = getattr(ev, "stream_id", 0)
            w = self.waiting.get(sid) if sid else None
            if w is None:
                continue
            if isinstance(ev, velk.Response):
                if ev.status_code >= 200:
                    hdrs = ev.headers if isinstance(ev.headers, list) else ev.headers.to_list()
                    w.reply = Reply(ev.status_code, hdrs, stream_id=sid)
            elif isinstance(ev, velk.Data):
                if len(w.body) + len(ev.data) > self.max_reply_body:
                    self.conn.stream(sid).reset(CANCEL)
                    self._finish(sid, ReplyTooLarge(
                        f"response body on stream {sid} over {self.max_reply_body} bytes"))
                else:
                    w.body += ev.data
            elif isinstance(ev, velk.EndOfMessage) and w.reply is not None:
                w.reply.body = bytes(w.body)
                w.reply.trailers = ev.trailers
                self._finish(sid, w.reply)
            elif isinstance(ev, velk.RstStream):
                self._finish(sid, ConnectionError(
                    f"stream {sid} reset with error code {ev.error_code}"))
        if self.closed is not None and not self.waiting:
            return self.closed
        return None

    def _going_away(self, ev: velk.GoAway) -> None:
        """The server takes no new streams: those above its last stream id were
        never processed and fail now; with an error code, all of them do."""
        what = f"the server sent GOAWAY (error code {ev.error_code}, last stream {ev.last_stream_id})"
        self.closed = ConnectionError(what)
        for sid in list(self.waiting):
            if ev.error_code != NO_ERROR:
                self._finish(sid, ConnectionError(what))
            elif sid > ev.last_stream_id:
                self._finish(sid, ConnectionError(f"stream {sid} not processed: {what}"))

    def _finish(self, sid: int, result: Reply | BaseException) -> None:
        w = self.waiting.pop(sid)
        if w.done.done():
            return  # its request was cancelled
        if isinstance(result, BaseException):
            w.done.set_exception(result)
        else:
            w.done.set_result(result)

    def _end(self, reason: BaseException) -> None:
        if self.closed is None:
            self.closed = reason
        for sid in list(self.waiting):
            self._finish(sid, reason)
        self.writer.close()

    def _flush(self) -> None:
        out = self.conn.data_to_send()
        if out:
            self.writer.write(out)

    async def close(self) -> None:
        if self.closed is None:
            self.closed = ConnectionError("closed by the client")
            self.conn.close()
            self._flush()
        if self.reader_task is not None:
            self.reader_task.cancel()
            try:
                await self.reader_task
            except asyncio.CancelledError:
                pass
        self._end(ConnectionError("closed by the client"))
        try:
            await self.writer.wait_closed()
        except ConnectionError:
            pass
