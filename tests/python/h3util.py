"""Shared pieces of the HTTP/3 tests: a generated certificate, free UDP ports,
and `Pair`, a velk client and server joined in memory.

`Pair.run()` moves datagrams both ways until neither side has anything to
send, collecting each side's events (`cev` for the client, `sev` for the
server). Received DATA is consumed at once unless `auto_consume` is off; a
server-side `on_request` hook answers requests as their EndOfMessage arrives.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import socket
from collections.abc import AsyncIterator, Callable

import velk

from peers import require_module

require_module("cryptography.x509")
from velk.examples.certs import SelfSigned  # noqa: E402

H3_NO_ERROR = 0x100
H3_REQUEST_REJECTED = 0x10B
H3_REQUEST_CANCELLED = 0x10C
H3_MESSAGE_ERROR = 0x10E


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class Identity(SelfSigned):
    """A self-signed ECDSA P-256 certificate for "localhost"."""


@contextlib.asynccontextmanager
async def example_server(identity: Identity, port: int, **options) -> AsyncIterator[None]:
    """The example HTTP/3 server (velk.examples.http3_server.serve with
    `options`) on 127.0.0.1:port, bound on entry and stopped on exit."""
    from velk.examples import http3_server

    ready = asyncio.Event()
    task = asyncio.create_task(http3_server.serve(port, identity.der, identity.scalar,
                                                  deadline=30.0, ready=ready, **options))
    await ready.wait()
    try:
        yield
    finally:
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task


def caddy_file_server(caddy: str, tmp_path, identity: Identity, port: int,
                      docs: str) -> tuple[list[str], dict[str, str]]:
    """The command and environment of a caddy serving `docs` over HTTPS (and
    HTTP/3) on 127.0.0.1:port with the identity's certificate, keeping its
    state under tmp_path."""
    key_path, cert_path = identity.write_pem(tmp_path)
    caddyfile = tmp_path / "Caddyfile"
    caddyfile.write_text(f"""{{
    admin off
    auto_https off
}}
https://localhost:{port} {{
    bind 127.0.0.1
    tls {cert_path} {key_path}
    root * {docs}
    file_server
}}
""")
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"),
               XDG_CONFIG_HOME=str(tmp_path / "config"))
    return [caddy, "run", "--config", str(caddyfile), "--adapter", "caddyfile"], env


def body_of(events: list, stream_id: int) -> bytes:
    return b"".join(e.data for e in events
                    if isinstance(e, velk.Data) and e.stream_id == stream_id)


def of_stream(events: list, stream_id: int, kind: type | None = None) -> list:
    return [e for e in events if getattr(e, "stream_id", None) == stream_id
            and (kind is None or isinstance(e, kind))]


def varint(v: int) -> bytes:
    """A QUIC variable-length integer (RFC 9000 §16), shortest form."""
    for size, prefix in ((1, 0x00), (2, 0x40), (4, 0x80), (8, 0xC0)):
        if v < 1 << (8 * size - 2):
            return (v | prefix << (8 * size - 8)).to_bytes(size, "big")
    raise ValueError("varint out of range")


# Transport parameter ids (RFC 9000 §18.2) of the limits a client remembers.
TP_IDS = {"initial_max_data": 0x04, "initial_max_stream_data_bidi_local": 0x05,
          "initial_max_stream_data_bidi_remote": 0x06, "initial_max_stream_data_uni": 0x07,
          "initial_max_streams_bidi": 0x08, "initial_max_streams_uni": 0x09,
          "active_connection_id_limit": 0x0E}

# Modest limits that any HTTP/3 server here grants at least: remembered for
# a peer whose own parameters a test cannot read, they let a request and the
# client's three unidirectional streams go out in 0-RTT.
MODEST_LIMITS = {"initial_max_data": 65536, "initial_max_stream_data_bidi_remote": 16384,
                 "initial_max_stream_data_uni": 1024, "initial_max_streams_bidi": 1,
                 "initial_max_streams_uni": 3}

# What a velk server sends without transport_params.
VELK_SERVER_LIMITS = {"initial_max_data": 1048576, "initial_max_stream_data_bidi_remote": 262144,
                      "initial_max_stream_data_uni": 262144, "initial_max_streams_bidi": 8,
                      "initial_max_streams_uni": 8}


def encode_transport_params(limits: dict[str, int]) -> bytes:
    """Encoded transport parameters with `limits`, for remembered_transport_params."""
    out = b""
    for name, value in sorted(limits.items(), key=lambda kv: TP_IDS[kv[0]]):
        encoded = varint(value)
        out += varint(TP_IDS[name]) + varint(len(encoded)) + encoded
    return out


class Pair:
    def __init__(self, identity: Identity, *, client_params: dict | None = None,
                 server_params: dict | None = None, handshake: bool = True,
                 client_options: dict | None = None, server_options: dict | None = None,
                 now: int = 1_000) -> None:
        self.client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                                        server_certificate=identity.der,
                                        transport_params=client_params,
                                        **(client_options or {}))
        self.server = velk.H3Connection(velk.SERVER, credentials=identity.credentials,
                                        transport_params=server_params,
                                        **(server_options or {}))
        self.cev: list = []
        self.sev: list = []
        self.now = now
        self.auto_consume = True
        self.datagrams = 0
        # When a list: every datagram moved, as ("client" or "server", bytes).
        self.capture: list[tuple[str, bytes]] | None = None
        self.on_request: Callable[[velk.Stream, velk.Request, bytes, list], None] | None = None
        self._bodies: dict[int, bytearray] = {}
        self._requests: dict[int, velk.Request] = {}
        if handshake:
            self.run()

    def _drain(self, conn: velk.H3Connection, sink: list) -> None:
        while (ev := conn.next_event()) is not velk.NEED_DATA:
            if ev is velk.CONNECTION_CLOSED:
                return
            sink.append(ev)
            if isinstance(ev, velk.Data) and self.auto_consume:
                conn.consume_data(ev.stream_id, len(ev.data))
            if conn is self.server and self.on_request is not None:
                self._serve(ev)

    def _serve(self, ev) -> None:
        if isinstance(ev, velk.Request):
            self._requests[ev.stream_id] = ev
            self._bodies[ev.stream_id] = bytearray()
        elif isinstance(ev, velk.Data) and ev.stream_id in self._bodies:
            self._bodies[ev.stream_id] += ev.data
        elif isinstance(ev, velk.EndOfMessage) and ev.stream_id in self._requests:
            req = self._requests.pop(ev.stream_id)
            body = bytes(self._bodies.pop(ev.stream_id))
            assert self.on_request is not None
            self.on_request(self.server.stream(ev.stream_id), req, body, list(ev.trailers))

    def run(self, limit: int = 1_000_000) -> None:
        """Moves datagrams until both sides are quiet."""
        for _ in range(limit):
            moved = False
            for src, dst, sink in ((self.client, self.server, self.sev),
                                   (self.server, self.client, self.cev)):
                out = src.data_to_send()
                if self.capture is not None:
                    sender = "client" if src is self.client else "server"
                    self.capture.extend((sender, d) for d in out)
                for d in out:
                    dst.receive_datagram(d, self.now)
                    self._drain(dst, sink)
                self.datagrams += len(out)
                moved = moved or bool(out)
            if not moved:
                return
            self.now += 100
        raise AssertionError("the exchange did not settle")

    def run_until(self, done: Callable[[], bool], rounds: int = 50) -> None:
        """Like run(), then fires the earliest timer of either side and runs
        again, until `done()` holds."""
        self.run()
        for _ in range(rounds):
            if done():
                return
            due = [t for t in (self.client.next_timeout(), self.server.next_timeout())
                   if t is not None]
            if not due:
                break
            self.now = max(self.now, min(due))
            for conn, sink in ((self.client, self.cev), (self.server, self.sev)):
                deadline = conn.next_timeout()
                if deadline is not None and deadline <= self.now:
                    conn.handle_timeout(self.now)
                    self._drain(conn, sink)
            self.run()
        assert done(), "the exchange ended before it was done"

    def request(self, method: bytes, path: bytes, body: bytes | None = None,
                headers: list[tuple[bytes, bytes]] | None = None,
                trailers: list[tuple[bytes, bytes]] | None = None) -> velk.Stream:
        fields = [(b"host", b"localhost")] + (headers or [])
        stream = self.client.send_request(method, path, b"HTTP/3", fields)
        if body:
            stream.send_data(body)
        stream.end_message(trailers)
        return stream
