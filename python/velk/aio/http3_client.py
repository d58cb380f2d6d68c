"""An HTTP/3 client connection on asyncio, on its own UDP endpoint.

``conn = await connect_http3(host, port, server_certificate=der)`` opens a
QUIC connection (``server_certificate`` pins the server's DER certificate:
velk's client accepts the certificate it is given, none other); ``await conn.request(method,
target, headers, body)`` returns a `ClientResponse` with the whole body
(requests may run concurrently, one stream each). The request body is
handed to the connection at once: this client is for requests of a size
one holds in memory.
"""

from __future__ import annotations

import asyncio

import velk
from velk.aio.client import ClientResponse, Headers, _field_list
from velk.endpoint import QuicEndpoint
from velk.endpoint_asyncio import UdpEndpoint


class Http3ClientConnection:
    """One HTTP/3 client connection; see `connect_http3`."""

    def __init__(self, authority: bytes, timeout: float) -> None:
        self.udp: UdpEndpoint
        self.authority = authority
        self.timeout = timeout
        self.conn: velk.H3Connection | None = None
        self._pending: dict[int, tuple[asyncio.Future[ClientResponse], ClientResponse,
                                       bytearray]] = {}
        self._stream_waiters: list[asyncio.Future[None]] = []

    def _news(self, conn: velk.H3Connection) -> None:
        waiters, self._stream_waiters = self._stream_waiters, []
        for w in waiters:
            if not w.done():
                w.set_result(None)
        while (ev := conn.next_event()) is not velk.NEED_DATA:
            if ev is velk.CONNECTION_CLOSED:
                self._fail_all(ConnectionError("the HTTP/3 connection closed"))
                return
            sid = getattr(ev, "stream_id", None)
            entry = self._pending.get(sid) if sid is not None else None
            if isinstance(ev, velk.Data):
                conn.consume_data(ev.stream_id, len(ev.data))
                if entry is not None:
                    entry[2].extend(ev.data)
            elif entry is None:
                continue
            elif isinstance(ev, velk.Response):
                if ev.status_code >= 200:
                    entry[1].status = ev.status_code
                    entry[1].headers = _field_list(ev.headers)
            elif isinstance(ev, velk.EndOfMessage):
                del self._pending[ev.stream_id]
                fut, resp, body = entry
                resp.body = bytes(body)
                resp.trailers = list(ev.trailers)
                if not fut.done():
                    fut.set_result(resp)
            elif isinstance(ev, velk.RstStream):
                del self._pending[ev.stream_id]
                if not entry[0].done():
                    entry[0].set_exception(ConnectionError(
                        f"the server reset the stream (error {ev.error_code:#x})"))

    def _fail_all(self, exc: Exception) -> None:
        for fut, _, _ in self._pending.values():
            if not fut.done():
                fut.set_exception(exc)
        self._pending.clear()

    async def request(self, method: bytes, target: bytes, headers: Headers | None = None,
                      body: bytes = b"") -> ClientResponse:
        """Sends one request and returns its response; raises TimeoutError
        when no answer completes within the connection's timeout."""
        conn = self.conn
        assert conn is not None
        fields = [(b"host", self.authority)] + list(headers or [])
        if body:
            fields.append((b"content-length", str(len(body)).encode()))
        loop = asyncio.get_running_loop()
        async with asyncio.timeout(self.timeout):
            while True:
                try:
                    stream = conn.send_request(method, target, b"HTTP/3", fields)
                    break
                except velk.LocalProtocolError:
                    # No stream to open yet: the handshake is under way or
                    # the server's stream limit is reached (MAX_STREAMS).
                    if conn.is_closed():
                        raise ConnectionError("the HTTP/3 connection closed") from None
                    w = loop.create_future()
                    self._stream_waiters.append(w)
                    await w
            if body:
                stream.send_data(body)
            stream.end_message()
            fut = loop.create_future()
            self._pending[stream.stream_id] = (fut, ClientResponse(0, [], http_version="3"),
                                               bytearray())
            self.udp.wake(conn)
            return await fut  # type: ignore[no-any-return]

    async def close(self) -> None:
        if self.conn is not None and not self.conn.is_closed():
            self.conn.close(True, 0x100)
            self.udp.wake(self.conn)
            await asyncio.sleep(0)
        self.udp.close()

    async def __aenter__(self) -> Http3ClientConnection:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


async def connect_http3(host: str, port: int, *, server_name: str | None = None,
                        server_certificate: bytes | None = None,
                        timeout: float = 30.0) -> Http3ClientConnection:
    """Opens an HTTP/3 connection to host:port (UDP); `server_name` is sent
    by SNI (default `host`)."""
    name = (server_name or host).encode()
    family_host = "::" if ":" in host else "0.0.0.0"
    if host in ("127.0.0.1", "localhost"):
        family_host = "127.0.0.1"
    client = Http3ClientConnection(f"{host}:{port}".encode(), timeout)
    client.udp = await UdpEndpoint.open(QuicEndpoint(), family_host, 0, handler=client._news)
    client.conn = await client.udp.connect(host, port, server_name=name,
                                           server_certificate=server_certificate)
    return client
