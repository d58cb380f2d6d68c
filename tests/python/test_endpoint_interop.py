"""QuicEndpoint over loopback UDP against independent peers: ngtcp2's client
migrating, rebinding and going through a Retry; aioquic's client reusing a
NEW_TOKEN token, rotating connection IDs and moving to a new socket; the
velk client moving to a new socket against ngtcp2's and aioquic's servers;
a UDP proxy that rebinds its ports mid-transfer; and the amplification
limit seen from a client that never answers. Large bodies are checked by
sha256; every wait is bounded."""

from __future__ import annotations

import asyncio
import hashlib
import socket
import subprocess
import time

import pytest

import velk
from velk import QuicEndpoint
from velk.endpoint_asyncio import UdpEndpoint
from velk.examples.routes import respond

import aioquic_peers
from h3util import H3_NO_ERROR, Identity, example_server, free_udp_port
from peers import require_binary, wait_udp_bound

NGTCP2_TLS = ["--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM",
              "--groups=-GROUP-ALL:+GROUP-X25519"]
BIG = 4 << 20
LOCAL = "127.0.0.1"


def body_of(size: int) -> bytes:
    return hashlib.shake_256(b"endpoint").digest(size)


def app(stream: velk.Stream, req: velk.Request, body: bytes, trailers: list) -> None:
    """The example routes plus /bytes/<n> (n deterministic bytes)."""
    if req.path.startswith(b"/bytes/"):
        payload = body_of(int(req.path[7:]))
        stream.send_response(200, [(b"content-length", str(len(payload)).encode())])
        stream.send_data(payload)
        stream.end_message()
    else:
        respond(stream, req, body, trailers)


@pytest.fixture(scope="module")
def identity() -> Identity:
    return Identity()


async def with_server(identity: Identity, port: int, client, *, timeout: float = 30.0,
                      endpoints: list[QuicEndpoint] | None = None,
                      **options) -> tuple[object, QuicEndpoint]:
    """Runs the example server on `port` (with `options`) while `client()`
    runs; returns its result and the server's endpoint (also appended to
    `endpoints` as soon as it exists)."""
    endpoints = [] if endpoints is None else endpoints
    async with example_server(identity, port, app=app, on_endpoint=endpoints.append, **options):
        return await asyncio.wait_for(client(), timeout), endpoints[0]


# ---- ngtcp2 client -> velk endpoint ----------------------------------------------------------


FILES = {"small": 100, "medium": 300_000, "big": BIG}


async def gtlsclient_run(port: int, download, *options: str) -> tuple[int, str]:
    gtlsclient = require_binary("gtlsclient")
    base = f"https://localhost:{port}"
    proc = await asyncio.create_subprocess_exec(
        gtlsclient, *NGTCP2_TLS, "--timeout=5s", "--exit-on-all-streams-close",
        f"--download={download}", *options, LOCAL, str(port),
        *(f"{base}/bytes/{n}" for n in FILES.values()),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = await asyncio.wait_for(proc.communicate(), 30.0)
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
    return proc.returncode or 0, out.decode(errors="replace")


def check_downloads(download, log: str) -> None:
    for size in FILES.values():
        path = download / str(size)
        assert path.exists(), log[-3000:]
        assert hashlib.sha256(path.read_bytes()).digest() == hashlib.sha256(body_of(size)).digest()


@pytest.mark.parametrize("scenario, options", [
    ("migration", ["--change-local-addr=20ms"]),
    ("rebinding", ["--change-local-addr=20ms", "--nat-rebinding"]),
])
def test_ngtcp2_client_moves_mid_transfer(identity, tmp_path, scenario, options):
    # ngtcp2's client changes its local address shortly after the
    # handshake, while the 4 MiB body is on its way: with a new connection
    # ID and a path validation (migration), or silently (a NAT rebinding).
    # The endpoint routes by ID and the transfer completes.
    require_binary("gtlsclient")
    port = free_udp_port()
    download = tmp_path / "dl"
    download.mkdir()
    (rc, log), endpoint = asyncio.run(with_server(
        identity, port, lambda: gtlsclient_run(port, download, *options)))
    assert rc == 0, log[-3000:]
    check_downloads(download, log)


def test_ngtcp2_client_through_a_retry(identity, tmp_path):
    # Retry policy "always": ngtcp2's client goes through the Retry round
    # trip (its next Initial carries the token, the handshake checks the
    # original destination ID) and completes the transfer.
    require_binary("gtlsclient")
    port = free_udp_port()
    download = tmp_path / "dl"
    download.mkdir()
    (rc, log), endpoint = asyncio.run(with_server(
        identity, port, lambda: gtlsclient_run(port, download), retry="always"))
    assert rc == 0, log[-3000:]
    check_downloads(download, log)
    assert "Retry" in log or "RETRY" in log, log[:3000]
    assert endpoint.stats.retries == 1 and endpoint.stats.invalid_tokens == 0


def test_aioquic_client_returns_with_its_token_and_skips_the_retry(identity):
    # ngtcp2's client of this build cannot read back its --token-file, so
    # aioquic's client shows NEW_TOKEN reuse: its first connection goes
    # through a Retry and keeps the NEW_TOKEN token; the second presents it
    # and gets in without a Retry.
    Client = aioquic_peers.client_protocol()
    from aioquic.asyncio.client import connect

    port = free_udp_port()
    endpoints: list[QuicEndpoint] = []
    tokens: list[bytes] = []
    retries: list[int] = []

    async def two_runs() -> list[bytes]:
        bodies = []
        for _ in range(2):
            config = aioquic_peers.client_config(token=tokens[-1] if tokens else b"")
            async with connect(LOCAL, port, configuration=config, create_protocol=Client,
                               token_handler=tokens.append) as c:
                r = await asyncio.wait_for(c.request(b"GET", b"/bytes/300000"), 10.0)
                bodies.append(r["body"])
                for _ in range(50):  # the token follows the handshake
                    if tokens:
                        break
                    await asyncio.sleep(0.01)
                c.close(error_code=H3_NO_ERROR)
            retries.append(endpoints[0].stats.retries)
        return bodies

    bodies, endpoint = asyncio.run(with_server(identity, port, two_runs, retry="always",
                                               endpoints=endpoints))
    assert all(b == body_of(300_000) for b in bodies)
    # (Each Initial datagram of the first flight gets its Retry: aioquic's
    # ClientHello may fill two.)
    assert tokens and retries[0] >= 1 and retries[1] == retries[0]
    assert endpoint.stats.invalid_tokens == 0


# ---- aioquic client -> velk endpoint ---------------------------------------------------------


def test_aioquic_client_rotates_ids_and_moves_to_a_new_socket(identity):
    # Mid-transfer, aioquic's client switches twice to a fresh connection ID
    # the endpoint issued (retiring the one before), then moves to a new
    # socket, closing the old one.
    Client = aioquic_peers.client_protocol()
    from aioquic.asyncio.client import connect

    port = free_udp_port()
    moves: list[str] = []

    async def client() -> bytes:
        loop = asyncio.get_running_loop()
        async with connect(LOCAL, port, configuration=aioquic_peers.client_config(),
                           create_protocol=Client) as c:
            marks = [BIG // 8, BIG // 4, BIG // 2]

            def on_data(stream_id: int, received: int) -> None:
                if not marks or received < marks[0]:
                    return
                marks.pop(0)
                if len(moves) < 2:
                    c.change_connection_id()
                    # The sequence number of the endpoint-issued ID in use.
                    moves.append(f"id {c._quic._peer_cid.sequence_number}")
                else:
                    moves.append("socket")
                    loop.create_task(move_socket())

            async def move_socket() -> None:
                # A new socket (a new source port) for the same connection;
                # the old one is closed, so answers must follow.
                old = c._transport
                await loop.create_datagram_endpoint(lambda: c, local_addr=(LOCAL, 0))
                old.close()

            c.on_data = on_data
            big = await asyncio.wait_for(c.request(b"GET", f"/bytes/{BIG}".encode()), 30.0)
            after = await asyncio.wait_for(c.request(b"GET", b"/"), 10.0)
            assert after["body"] == b"hello from velk\n"
            c.close(error_code=H3_NO_ERROR)
            return big["body"]

    body, endpoint = asyncio.run(with_server(identity, port, client))
    assert moves == ["id 1", "id 2", "socket"]
    assert hashlib.sha256(body).digest() == hashlib.sha256(body_of(BIG)).digest()


# ---- velk client (endpoint) -> peers ---------------------------------------------------------


async def migrating_fetch(identity: Identity, port: int, path: bytes, size: int,
                          moves: list[tuple[str, int]]) -> bytes:
    """GETs `path` through a client UdpEndpoint and moves to a new socket
    (closing the old one at once) when a third and two thirds of the `size`
    bytes are in. At each mark the client holds back flow-control credit
    until it has moved, so the rest of the body must come to the new
    socket."""
    body = bytearray()
    done = asyncio.Event()
    marks = [size // 3, 2 * size // 3]
    held: list[tuple[int, int]] = []  # credit not yet given back

    def on_news(conn: velk.H3Connection) -> None:
        while (ev := conn.next_event()) is not velk.NEED_DATA:
            if ev is velk.CONNECTION_CLOSED:
                done.set()
                return
            if isinstance(ev, velk.Data):
                body.extend(ev.data)
                if held or (marks and len(body) >= marks[0]):
                    held.append((ev.stream_id, len(ev.data)))
                else:
                    conn.consume_data(ev.stream_id, len(ev.data))
            elif isinstance(ev, (velk.EndOfMessage, velk.RstStream)):
                done.set()

    endpoint = await UdpEndpoint.open(QuicEndpoint(), LOCAL, 0, handler=on_news)
    try:
        conn = await endpoint.connect(LOCAL, port, server_name=b"localhost",
                                      server_certificate=identity.der)
        stream = conn.send_request(b"GET", path, b"HTTP/3", [(b"host", b"localhost")])
        stream.end_message()
        endpoint.wake(conn)
        end = time.monotonic() + 30.0
        while not done.is_set() and time.monotonic() < end:
            if held:
                marks.pop(0)
                before = endpoint.local_address
                after = await endpoint.migrate(grace=0)
                moves.append((f"{before[1]}->{after[1]}", len(body)))
                for stream_id, n in held:
                    conn.consume_data(stream_id, n)
                held.clear()
                endpoint.wake(conn)
            try:
                await asyncio.wait_for(done.wait(), 0.01)
            except TimeoutError:
                pass
        assert done.is_set(), f"{len(body)} of {size} bytes in 30 s after moves {moves}"
        conn.close(error_code=H3_NO_ERROR)
        endpoint.wake(conn)
    finally:
        endpoint.close()
    return bytes(body)


def test_velk_client_moves_to_new_sockets_against_ngtcp2_server(identity, tmp_path):
    gtlsserver = require_binary("gtlsserver")
    key_path, cert_path = identity.write_pem(tmp_path)
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "big.bin").write_bytes(body_of(BIG))
    port = free_udp_port()
    moves: list[tuple[str, int]] = []

    async def run() -> bytes:
        proc = await asyncio.create_subprocess_exec(
            gtlsserver, *NGTCP2_TLS, "--timeout=10s", f"--htdocs={docs}", LOCAL, str(port),
            key_path, cert_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            await wait_udp_bound(port, "gtlsserver", proc)
            return await migrating_fetch(identity, port, b"/big.bin", BIG, moves)
        finally:
            proc.kill()
            await proc.wait()

    body = asyncio.run(run())
    assert len(moves) == 2, moves
    assert hashlib.sha256(body).digest() == hashlib.sha256(body_of(BIG)).digest()


def test_velk_client_moves_to_new_sockets_against_aioquic_server(identity, tmp_path):
    Server = aioquic_peers.server_protocol(lambda path, upload: body_of(BIG))
    from aioquic.asyncio.server import serve

    key_path, cert_path = identity.write_pem(tmp_path)
    port = free_udp_port()
    moves: list[tuple[str, int]] = []

    async def run() -> bytes:
        server = await serve(LOCAL, port,
                             configuration=aioquic_peers.server_config(key_path, cert_path),
                             create_protocol=Server)
        try:
            return await migrating_fetch(identity, port, b"/big", BIG, moves)
        finally:
            server.close()

    body = asyncio.run(run())
    assert len(moves) == 2, moves
    assert hashlib.sha256(body).digest() == hashlib.sha256(body_of(BIG)).digest()


# ---- proxies ---------------------------------------------------------------------------------


class RebindingProxy(asyncio.DatagramProtocol):
    """Forwards one client's datagrams to `server`; at each of the
    `rebind_at` client datagrams it closes its upstream socket and forwards
    from a fresh one (a new source port: the old mapping is gone, as when a
    NAT rebinds). Answers go back to the client."""

    def __init__(self, server: tuple[str, int], rebind_at: list[int]) -> None:
        self.server = server
        self.rebind_at = rebind_at
        self.client: tuple[str, int] | None = None
        self.upstreams: list[asyncio.DatagramTransport] = []
        self.downstream: asyncio.DatagramTransport | None = None
        self.from_client = 0
        self.ports: list[int] = []

    def connection_made(self, transport) -> None:
        self.downstream = transport

    async def rebind(self) -> None:
        loop = asyncio.get_running_loop()
        proxy = self

        class Upstream(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr) -> None:
                if proxy.client is not None and proxy.downstream is not None:
                    proxy.downstream.sendto(data, proxy.client)

        transport, _ = await loop.create_datagram_endpoint(Upstream, local_addr=(LOCAL, 0))
        if self.upstreams:
            self.upstreams[-1].close()
        self.upstreams.append(transport)
        self.ports.append(transport.get_extra_info("sockname")[1])

    def datagram_received(self, data, addr) -> None:
        self.client = addr
        self.from_client += 1
        if self.rebind_at and self.from_client >= self.rebind_at[0]:
            self.rebind_at.pop(0)
            asyncio.get_running_loop().create_task(self._rebind_then_send(data))
            return
        self.upstreams[-1].sendto(data, self.server)

    async def _rebind_then_send(self, data: bytes) -> None:
        await self.rebind()
        self.upstreams[-1].sendto(data, self.server)

    def close(self) -> None:
        for t in self.upstreams:
            t.close()
        if self.downstream is not None:
            self.downstream.close()


def test_proxy_rebinding_ports_mid_transfer(identity):
    # The velk client fetches 4 MiB from the endpoint through a proxy that
    # changes its source port twice during the transfer.
    from velk.examples import http3_client

    port = free_udp_port()

    async def client():
        loop = asyncio.get_running_loop()
        proxy = RebindingProxy((LOCAL, port), [40, 300])
        await proxy.rebind()
        transport, _ = await loop.create_datagram_endpoint(lambda: proxy, local_addr=(LOCAL, 0))
        try:
            proxy_port = transport.get_extra_info("sockname")[1]
            results = await http3_client.fetch(
                LOCAL, proxy_port, [(b"GET", f"/bytes/{BIG}".encode(), None), (b"GET", b"/", None)],
                pinned=identity.der, deadline=30.0)
            return results, proxy.ports
        finally:
            proxy.close()

    (results, ports), endpoint = asyncio.run(with_server(identity, port, client))
    big, hello = results
    assert big.error is None and hello.error is None, (big.error, hello.error)
    assert hashlib.sha256(bytes(big.body)).digest() == hashlib.sha256(body_of(BIG)).digest()
    assert len(set(ports)) == 3


def test_amplification_limit_before_the_address_is_validated(identity):
    # A client sends one first flight and never answers: whatever the
    # server retransmits, it sends at most three times the bytes it got
    # (RFC 9000 §8.1), counted here on the client's socket over 3 s.
    port = free_udp_port()

    async def client() -> tuple[int, int]:
        c = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                              server_certificate=identity.der)
        sent = received = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setblocking(False)
            for d in c.data_to_send():
                s.sendto(d, (LOCAL, port))
                sent += len(d)
            end = time.monotonic() + 3.0
            while time.monotonic() < end:
                try:
                    received += len(s.recv(65536))
                except BlockingIOError:
                    await asyncio.sleep(0.01)
        return sent, received

    (sent, received), endpoint = asyncio.run(with_server(identity, port, client))
    assert 0 < received <= 3 * sent, (sent, received)


def test_flood_over_sockets_leaves_no_state_and_resets_stay_within_their_rate(identity):
    # From 200 ports: junk Initials, truncated datagrams and short headers
    # of unknown connections. No connection is made, the resets that come
    # back stay within the bucket (burst 20, 100/s) and are each smaller
    # than their trigger, and a real client is served afterwards.
    from test_endpoint import junk_initial

    from velk.examples import http3_client

    port = free_udp_port()

    async def client():
        sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(200)]
        resets = 0
        try:
            start = time.monotonic()
            for i, s in enumerate(sockets):
                s.setblocking(False)
                s.sendto(junk_initial(i), (LOCAL, port))
                s.sendto(b"\xc3\x00\x00\x00\x01\x08", (LOCAL, port))
                s.sendto(b"\x41" + i.to_bytes(8, "big") + bytes(100), (LOCAL, port))
                if i % 20 == 0:
                    await asyncio.sleep(0.005)
            await asyncio.sleep(0.3)
            elapsed = time.monotonic() - start
            for s in sockets:
                while True:
                    try:
                        answer = s.recv(2048)
                    except BlockingIOError:
                        break
                    assert len(answer) < 109 and answer[0] & 0xC0 == 0x40
                    resets += 1
            [reply] = await http3_client.fetch(LOCAL, port, [(b"GET", b"/", None)],
                                               pinned=identity.der, deadline=10.0)
            return resets, elapsed, reply
        finally:
            for s in sockets:
                s.close()

    (resets, elapsed, reply), endpoint = asyncio.run(with_server(identity, port, client))
    assert 0 < resets <= 20 + 100 * elapsed + 1
    assert endpoint.stats.resets_rate_limited == 200 - resets
    assert reply.error is None and reply.status == 200
