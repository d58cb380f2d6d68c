"""aioquic's HTTP/3 client and server as the interop tests drive them: the
protocol classes (made on first use, since aioquic is a peer that may be
missing) and their configurations. aioquic is a black box here: only its
public asyncio API is used, plus the two attributes the migration tests
read or replace (`_quic._peer_cid`, `_transport`)."""

from __future__ import annotations

import asyncio
import ssl
from collections.abc import Callable
from typing import Any

from peers import require_module

# answer(path, request body) -> response body
Answer = Callable[[bytes, bytes], bytes]


def client_config(**options: Any) -> Any:
    require_module("aioquic")
    from aioquic.h3.connection import H3_ALPN
    from aioquic.quic.configuration import QuicConfiguration

    return QuicConfiguration(is_client=True, alpn_protocols=H3_ALPN, verify_mode=ssl.CERT_NONE,
                             server_name="localhost", **options)


def server_config(key_path: str, cert_path: str) -> Any:
    require_module("aioquic")
    from aioquic.h3.connection import H3_ALPN
    from aioquic.quic.configuration import QuicConfiguration

    config = QuicConfiguration(is_client=False, alpn_protocols=H3_ALPN)
    config.load_cert_chain(cert_path, key_path)
    return config


def client_protocol() -> type:
    """An HTTP/3 client: `await c.request(method, path, body)` returns
    {"headers": [...], "body": bytes}; `c.on_data(stream_id, received)`,
    when set, sees the growing size of each response body."""
    require_module("aioquic")
    from aioquic.asyncio.protocol import QuicConnectionProtocol
    from aioquic.h3.connection import H3Connection
    from aioquic.h3.events import DataReceived, HeadersReceived

    class Client(QuicConnectionProtocol):
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            self.http = H3Connection(self._quic)
            self.results: dict[int, dict] = {}
            self.done: dict[int, asyncio.Future] = {}
            self.on_data: Callable[[int, int], None] | None = None

        def quic_event_received(self, event: Any) -> None:
            for ev in self.http.handle_event(event):
                r = self.results.setdefault(ev.stream_id, {"headers": [], "body": b""})
                if isinstance(ev, HeadersReceived):
                    r["headers"] += ev.headers
                elif isinstance(ev, DataReceived):
                    r["body"] += ev.data
                    if self.on_data is not None:
                        self.on_data(ev.stream_id, len(r["body"]))
                if getattr(ev, "stream_ended", False):
                    self.done[ev.stream_id].set_result(r)

        async def request(self, method: bytes, path: bytes, body: bytes = b"") -> dict:
            sid = self._quic.get_next_available_stream_id()
            self.done[sid] = asyncio.get_running_loop().create_future()
            self.http.send_headers(sid, [(b":method", method), (b":scheme", b"https"),
                                         (b":authority", b"localhost"), (b":path", path)],
                                   end_stream=not body)
            if body:
                self.http.send_data(sid, body, end_stream=True)
            self.transmit()
            return await self.done[sid]

    return Client


def server_protocol(answer: Answer) -> type:
    """An HTTP/3 server answering each complete request with 200 and
    answer(path, body)."""
    require_module("aioquic")
    from aioquic.asyncio.protocol import QuicConnectionProtocol
    from aioquic.h3.connection import H3Connection
    from aioquic.h3.events import DataReceived, HeadersReceived

    class Server(QuicConnectionProtocol):
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            self.http: H3Connection | None = None
            self.paths: dict[int, bytes] = {}
            self.uploads: dict[int, bytes] = {}

        def quic_event_received(self, event: Any) -> None:
            if self.http is None:
                self.http = H3Connection(self._quic)
            for ev in self.http.handle_event(event):
                if isinstance(ev, HeadersReceived):
                    self.paths[ev.stream_id] = dict(ev.headers)[b":path"]
                    self.uploads[ev.stream_id] = b""
                elif isinstance(ev, DataReceived):
                    self.uploads[ev.stream_id] += ev.data
                if getattr(ev, "stream_ended", False) and ev.stream_id in self.paths:
                    body = answer(self.paths[ev.stream_id], self.uploads[ev.stream_id])
                    self.http.send_headers(ev.stream_id, [
                        (b":status", b"200"), (b"content-length", str(len(body)).encode())])
                    self.http.send_data(ev.stream_id, body, end_stream=True)
                    self.transmit()

    return Server
