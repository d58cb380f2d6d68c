"""A minimal asyncio HTTP/1.1 client built on velk.H1Connection."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field

import velk

# The most response body one `request` holds in memory.
MAX_REPLY_BODY = 16 << 20


class ReplyTooLarge(Exception):
    """A response body outgrew the client's limit; the connection is closed."""


@dataclass
class Reply:
    status: int
    headers: list[tuple[bytes, bytes]]
    body: bytes = b""
    trailers: list[tuple[bytes, bytes]] = field(default_factory=list)


class Client:
    """One keep-alive connection; requests are sent one after another.

    A request raises ConnectionError when the connection is reset or found
    closed, velk.RemoteProtocolError when the server ends the connection
    without a complete response (none at all, only 1xx, or one cut off) or
    sends a malformed one, and ReplyTooLarge beyond
    `max_reply_body`. After any of these, and after a response that ends the
    connection (``Connection: close``), further requests raise ConnectionError.
    """

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                 max_reply_body: int = MAX_REPLY_BODY) -> None:
        self.reader = reader
        self.writer = writer
        self.max_reply_body = max_reply_body
        self.conn = velk.H1Connection(velk.CLIENT)
        self.closed = False

    @classmethod
    async def connect(cls, host: str, port: int,
                      max_reply_body: int = MAX_REPLY_BODY) -> "Client":
        reader, writer = await asyncio.open_connection(host, port)
        return cls(reader, writer, max_reply_body)

    async def request(self, method: bytes, target: bytes, headers: list[tuple[bytes, bytes]],
                      body: list[bytes] | None = None,
                      trailers: list[tuple[bytes, bytes]] | None = None) -> Reply:
        if self.closed:
            raise ConnectionError("the connection is closed")
        try:
            reply = await self._exchange(method, target, headers, body, trailers)
        except BaseException:
            self._hang_up()  # the connection is in no state for another request
            raise
        if self.conn.should_close():
            await self.close()
        else:
            self.conn.start_next_cycle()
        return reply

    async def _exchange(self, method: bytes, target: bytes, headers: list[tuple[bytes, bytes]],
                        body: list[bytes] | None,
                        trailers: list[tuple[bytes, bytes]] | None) -> Reply:
        conn = self.conn
        conn.send_request(method, target, b"1.1", headers)
        for piece in body or []:
            conn.send_data(piece)
        conn.end_message(trailers)
        self.writer.write(conn.data_to_send())
        await self.writer.drain()
        ev = await self._final_response()
        hdrs = ev.headers if isinstance(ev.headers, list) else ev.headers.to_list()
        reply = Reply(ev.status_code, hdrs)
        data = bytearray()
        while True:
            part = await self._event()
            if isinstance(part, velk.Data):
                if len(data) + len(part.data) > self.max_reply_body:
                    raise ReplyTooLarge(f"response body over {self.max_reply_body} bytes")
                data += part.data
            elif isinstance(part, velk.EndOfMessage):
                reply.trailers = part.trailers
                break
        reply.body = bytes(data)
        return reply

    async def _final_response(self) -> velk.Response:
        while True:
            ev = await self._event()
            if isinstance(ev, velk.Response) and ev.status_code >= 200:
                return ev  # 1xx responses are skipped

    async def _event(self) -> object:
        """The next event, reading while the engine needs data. At end of input
        the engine raises RemoteProtocolError (the response is missing or cut
        off), which ends the request; so do CONNECTION_CLOSED and a further
        request for data, never another read at end of input."""
        ev = self.conn.next_event()
        while ev is velk.NEED_DATA:
            data = await self.reader.read(65536)
            self.conn.receive_data(data)
            ev = self.conn.next_event()
            if ev is velk.NEED_DATA and not data:
                break
        if ev is velk.CONNECTION_CLOSED or ev is velk.NEED_DATA:
            raise ConnectionError("the server closed the connection before responding")
        return ev

    def _hang_up(self) -> None:
        self.closed = True
        self.writer.close()

    async def close(self) -> None:
        self._hang_up()
        try:
            await self.writer.wait_closed()
        except ConnectionError:
            pass
