"""A minimal asyncio HTTP/1.1 client built on velk.H1Connection."""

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


class Client:
    """One keep-alive connection; requests are sent one after another."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.reader = reader
        self.writer = writer
        self.conn = velk.H1Connection(velk.CLIENT)

    @classmethod
    async def connect(cls, host: str, port: int) -> "Client":
        reader, writer = await asyncio.open_connection(host, port)
        return cls(reader, writer)

    async def _event(self) -> object:
        while True:
            ev = self.conn.next_event()
            if ev is not velk.NEED_DATA:
                return ev
            self.conn.receive_data(await self.reader.read(65536))

    async def request(self, method: bytes, target: bytes, headers: list[tuple[bytes, bytes]],
                      body: list[bytes] | None = None,
                      trailers: list[tuple[bytes, bytes]] | None = None) -> Reply:
        conn = self.conn
        conn.send_request(method, target, b"1.1", headers)
        for piece in body or []:
            conn.send_data(piece)
        conn.end_message(trailers)
        self.writer.write(conn.data_to_send())
        await self.writer.drain()
        while True:
            ev = await self._event()
            if isinstance(ev, velk.Response) and ev.status_code >= 200:
                break
        assert isinstance(ev, velk.Response)
        hdrs = ev.headers if isinstance(ev.headers, list) else ev.headers.to_list()
        reply = Reply(ev.status_code, hdrs)
        data = bytearray()
        while True:
            part = await self._event()
            if isinstance(part, velk.Data):
                data += part.data
            elif isinstance(part, velk.EndOfMessage):
                reply.trailers = part.trailers
                break
        reply.body = bytes(data)
        conn.start_next_cycle()
        return reply

    async def close(self) -> None:
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except ConnectionError:
            pass
