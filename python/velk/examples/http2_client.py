"""A minimal asyncio HTTP/2 client built on velk.H2Connection.

Requests run concurrently on one connection: each `request` call opens a
stream and waits for its own response, while one reader task feeds the
connection and hands the events to the waiting requests.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field

import velk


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
    """One HTTP/2 connection carrying any number of concurrent requests."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                 conn: velk.H2Connection) -> None:
        self.reader = reader
        self.writer = writer
        self.conn = conn
        self.waiting: dict[int, _Waiting] = {}
        self.closed = False
        self.reader_task: asyncio.Task[None] | None = None

    @classmethod
    async def connect(cls, host: str, port: int) -> "Client":
        """Opens a connection and speaks HTTP/2 at once (prior knowledge)."""
        reader, writer = await asyncio.open_connection(host, port)
        conn = velk.H2Connection(velk.CLIENT)
        conn.initiate_connection()
        self = cls(reader, writer, conn)
        self._flush()
        self.reader_task = asyncio.create_task(self._read())
        return self

    @classmethod
    async def connect_upgrade(cls, host: str, port: int, target: bytes,
                              headers: list[tuple[bytes, bytes]]) -> tuple["Client", Reply]:
        """Opens a connection with an HTTP/1.1 GET asking for h2c; returns the
        HTTP/2 client and the reply to that GET, which arrives on stream 1.

        The client side of H2Connection has no upgrade seeding of its own. Its
        HPACK encoder never uses the dynamic table, so stream 1 can be opened
        locally with a request head that is then dropped unsent: the engine
        knows stream 1 as its own, half-closed, and the peer never sees it.
        """
        reader, writer = await asyncio.open_connection(host, port)
        h1 = velk.H1Connection(velk.CLIENT)
        h1.send_request(b"GET", target, b"1.1", headers + [
            (b"Connection", b"Upgrade, HTTP2-Settings"), (b"Upgrade", b"h2c"),
            (b"HTTP2-Settings", b"")])
        h1.end_message()
        writer.write(h1.data_to_send())
        while True:
            ev = h1.next_event()
            if ev is velk.NEED_DATA:
                chunk = await reader.read(65536)
                if not chunk:
                    raise ConnectionError("server closed during the upgrade")
                h1.receive_data(chunk)
                continue
            if isinstance(ev, velk.Response):
                break
        if ev.status_code != 101:
            raise ConnectionError(f"server did not switch protocols ({ev.status_code})")
        rest = h1.trailing_data()
        conn = velk.H2Connection(velk.CLIENT)
        conn.initiate_connection()
        preface = conn.data_to_send()
        stream = conn.send_request(b"GET", target, b"2", headers)
        stream.end_message()
        conn.data_to_send()  # stream 1's own frames: the HTTP/1.1 request stood for them
        self = cls(reader, writer, conn)
        done: asyncio.Future[Reply] = asyncio.get_running_loop().create_future()
        self.waiting[1] = _Waiting(done)
        writer.write(preface)
        if rest:
            conn.receive_data(rest)
        self._dispatch()
        self._flush()
        self.reader_task = asyncio.create_task(self._read())
        return self, await done

    def _flush(self) -> None:
        out = self.conn.data_to_send()
        if out:
            self.writer.write(out)

    def _dispatch(self) -> None:
        while True:
            ev = self.conn.next_event()
            if ev is velk.NEED_DATA:
                return
            sid = getattr(ev, "stream_id", 0)
            w = self.waiting.get(sid) if sid else None
            if isinstance(ev, velk.Response) and w is not None:
                if ev.status_code >= 200:
                    hdrs = ev.headers if isinstance(ev.headers, list) else ev.headers.to_list()
                    w.reply = Reply(ev.status_code, hdrs, stream_id=sid)
            elif isinstance(ev, velk.Data) and w is not None:
                w.body += ev.data
            elif isinstance(ev, velk.EndOfMessage) and w is not None and w.reply is not None:
                w.reply.body = bytes(w.body)
                w.reply.trailers = ev.trailers
                del self.waiting[sid]
                w.done.set_result(w.reply)
            elif isinstance(ev, velk.RstStream) and w is not None:
                del self.waiting[sid]
                w.done.set_exception(ConnectionError(
                    f"stream {sid} reset with error code {ev.error_code}"))

    async def _read(self) -> None:
        try:
            while True:
                chunk = await self.reader.read(65536)
                if not chunk:
                    break
                self.conn.receive_data(chunk)
                self._dispatch()
                self._flush()
                await self.writer.drain()
        except (velk.RemoteProtocolError, ConnectionError) as exc:
            self._fail(exc)
            return
        self._fail(ConnectionError("connection closed"))

    def _fail(self, exc: BaseException) -> None:
        self.closed = True
        for w in self.waiting.values():
            if not w.done.done():
                w.done.set_exception(exc)
        self.waiting.clear()

    async def request(self, method: bytes, target: bytes, headers: list[tuple[bytes, bytes]],
                      body: list[bytes] | None = None,
                      trailers: list[tuple[bytes, bytes]] | None = None) -> Reply:
        if self.closed:
            raise ConnectionError("connection closed")
        stream = self.conn.send_request(method, target, b"2", headers)
        done: asyncio.Future[Reply] = asyncio.get_running_loop().create_future()
        self.waiting[stream.stream_id] = _Waiting(done)
        for piece in body or []:
            stream.send_data(piece)
        stream.end_message(trailers)
        self._flush()
        await self.writer.drain()
        return await done

    async def close(self) -> None:
        if not self.closed:
            self.conn.close()
            self._flush()
        if self.reader_task is not None:
            self.reader_task.cancel()
            try:
                await self.reader_task
            except asyncio.CancelledError:
                pass
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except ConnectionError:
            pass
