"""A client connection on asyncio: HTTP/1.1 or HTTP/2 over TCP, with TLS.

``conn = await connect(host, port, ssl=context)`` offers h2 and http/1.1 by
ALPN over TLS; in cleartext it speaks HTTP/1.1, or HTTP/2 with prior
knowledge when ``http2=True``. ``await conn.request(method, target, headers,
body)`` returns a `ClientResponse` with the whole body. HTTP/2 requests may
run concurrently; HTTP/1.1 requests take turns on the connection.
"""

from __future__ import annotations

import asyncio
import ssl as ssl_module
from dataclasses import dataclass, field

import velk

Headers = list[tuple[bytes, bytes]]


@dataclass
class ClientResponse:
    status: int
    headers: Headers
    body: bytes = b""
    trailers: Headers = field(default_factory=list)
    http_version: str = "1.1"


class ClientConnection:
    """One client connection; see `connect`."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                 authority: bytes, http2: bool, timeout: float) -> None:
        self.reader = reader
        self.writer = writer
        self.authority = authority
        self.http2 = http2
        self.timeout = timeout
        self._lock = asyncio.Lock()
        self._h1: velk.H1Connection | None = None
        self._h2: velk.H2Connection | None = None
        self._pending: dict[int, tuple[asyncio.Future[ClientResponse], ClientResponse | None,
                                       bytearray]] = {}
        self._reader_task: asyncio.Task[None] | None = None
        self._window = asyncio.Event()
        if http2:
            self._h2 = velk.H2Connection(velk.CLIENT)
            self._h2.initiate_connection()
            writer.write(self._h2.data_to_send())
            self._reader_task = asyncio.get_running_loop().create_task(self._read_h2())
        else:
            self._h1 = velk.H1Connection(velk.CLIENT)

    async def request(self, method: bytes, target: bytes, headers: Headers | None = None,
                      body: bytes = b"") -> ClientResponse:
        """Sends one request and returns its response; raises TimeoutError
        when no answer completes within the connection's timeout."""
        async with asyncio.timeout(self.timeout):
            if self._h2 is not None:
                return await self._request_h2(method, target, headers or [], body)
            async with self._lock:
                return await self._request_h1(method, target, headers or [], body)

    async def _request_h1(self, method: bytes, target: bytes, headers: Headers,
                          body: bytes) -> ClientResponse:
        conn = self._h1
        assert conn is not None
        fields = [(b"host", self.authority)] + headers
        if body or method in (b"POST", b"PUT", b"PATCH"):
            fields.append((b"content-length", str(len(body)).encode()))
        conn.send_request(method, target, b"1.1", fields)
        if body:
            conn.send_data(body)
        conn.end_message()
        self.writer.write(conn.data_to_send())
        await self.writer.drain()
        resp: ClientResponse | None = None
        content = bytearray()
        while True:
            ev = conn.next_event()
            if ev is velk.NEED_DATA:
                data = await self.reader.read(65536)
                conn.receive_data(data)
                continue
            if isinstance(ev, velk.Response):
                if ev.status_code >= 200:
                    resp = ClientResponse(ev.status_code, _field_list(ev.headers),
                                          http_version="1.1")
            elif isinstance(ev, velk.Data):
                content += ev.data
            elif isinstance(ev, velk.EndOfMessage):
                assert resp is not None
                resp.body = bytes(content)
                resp.trailers = ev.trailers
                if conn.should_close():
                    self.writer.close()
                else:
                    conn.start_next_cycle()
                return resp
            else:
                raise ConnectionError("the server closed the connection")

    async def _request_h2(self, method: bytes, target: bytes, headers: Headers,
                          body: bytes) -> ClientResponse:
        conn = self._h2
        assert conn is not None
        fields = [(b"host", self.authority)] + headers
        stream = conn.send_request(method, target, b"2", fields)
        fut: asyncio.Future[ClientResponse] = asyncio.get_running_loop().create_future()
        self._pending[stream.stream_id] = (fut, None, bytearray())
        view = memoryview(body)
        for i in range(0, len(body), 65536):
            stream.send_data(bytes(view[i:i + 65536]))
            self.writer.write(conn.data_to_send())
            await self.writer.drain()
            while (stream.pending_bytes or 0) > 65536 and not fut.done():
                self._window.clear()
                await self._window.wait()
        stream.end_message()
        self.writer.write(conn.data_to_send())
        return await fut

    async def _read_h2(self) -> None:
        conn = self._h2
        assert conn is not None
        error: BaseException = ConnectionError("the server closed the connection")
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                conn.receive_data(data)
                while (ev := conn.next_event()) is not velk.NEED_DATA:
                    self._h2_event(ev)
                out = conn.data_to_send()
                if out:
                    self.writer.write(out)
                self._window.set()
        except (ConnectionError, velk.ProtocolError) as e:
            error = e
        for fut, _, _ in self._pending.values():
            if not fut.done():
                fut.set_exception(error)
        self._window.set()

    def _h2_event(self, ev: object) -> None:
        if isinstance(ev, velk.GoAway):
            self._going_away(ev)
            return
        sid = getattr(ev, "stream_id", None)
        entry = self._pending.get(sid) if sid is not None else None
        if entry is None:
            return
        fut, resp, content = entry
        if isinstance(ev, velk.Response):
            if ev.status_code >= 200:
                self._pending[ev.stream_id] = (fut, ClientResponse(
                    ev.status_code, _field_list(ev.headers), http_version="2"), content)
        elif isinstance(ev, velk.Data):
            content += ev.data
        elif isinstance(ev, velk.EndOfMessage):
            del self._pending[ev.stream_id]
            if resp is not None and not fut.done():
                resp.body = bytes(content)
                resp.trailers = ev.trailers
                fut.set_result(resp)
        elif isinstance(ev, velk.RstStream):
            del self._pending[ev.stream_id]
            if not fut.done():
                fut.set_exception(ConnectionError(f"stream reset ({ev.error_code})"))

    def _going_away(self, ev: velk.GoAway) -> None:
        """Fails the requests the server will not answer: those on streams
        above its last processed one (safe to retry), or all of them when it
        reports an error. The rest may still complete."""
        for sid, (fut, _, _) in list(self._pending.items()):
            if ev.error_code != 0:
                reason = f"the server ended the connection (error code {ev.error_code})"
            elif sid > ev.last_stream_id:
                reason = f"stream {sid} not processed (GOAWAY)"
            else:
                continue
            del self._pending[sid]
            if not fut.done():
                fut.set_exception(ConnectionError(reason))
        self._window.set()

    async def close(self) -> None:
        """Closes the connection (GOAWAY first on HTTP/2)."""
        if self._reader_task is not None:
            self._reader_task.cancel()
        if self._h2 is not None:
            self._h2.close()
            self.writer.write(self._h2.data_to_send())
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except (ConnectionError, ssl_module.SSLError):
            pass  # the peer's last words crossed ours: nothing left to read

    async def __aenter__(self) -> ClientConnection:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


async def connect(host: str, port: int, *, ssl: ssl_module.SSLContext | None = None,
                  http2: bool | None = None, timeout: float = 30.0) -> ClientConnection:
    """Opens a client connection. Over TLS, ALPN offers ``h2`` and
    ``http/1.1`` (only the one `http2` names when it is True or False) and
    the server's choice decides. In cleartext `http2` True means HTTP/2 with
    prior knowledge, anything else HTTP/1.1."""
    if ssl is not None:
        offer = {None: ["h2", "http/1.1"], True: ["h2"], False: ["http/1.1"]}[http2]
        ssl.set_alpn_protocols(offer)
    async with asyncio.timeout(timeout):
        reader, writer = await asyncio.open_connection(host, port, ssl=ssl,
                                                       server_hostname=host if ssl else None)
    if ssl is not None:
        tls = writer.get_extra_info("ssl_object")
        http2 = tls is not None and tls.selected_alpn_protocol() == "h2"
    authority = f"{host}:{port}".encode()
    return ClientConnection(reader, writer, authority, bool(http2), timeout)


def _field_list(headers: velk.HeaderBlock | Headers) -> Headers:
    return headers if isinstance(headers, list) else headers.to_list(lowercase_names=True)
