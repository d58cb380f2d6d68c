"""``python -m velk.asgi --http3`` serving the Starlette test app over HTTP/3
(UDP, the TCP port's number) to independent clients: aioquic's HTTP/3
client, ngtcp2's gtlsclient and curl_cffi (libcurl's HTTP/3). Hello, 4 MiB
both ways checked by sha256, response trailers, Alt-Svc on the TCP side,
the access log; and the clients a server must not let hold it: one that
grants no flow-control credit, one that stops sending its body, one that
leaves mid-body."""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import subprocess

import pytest

import velk
from asgi_server import MIB, AsgiServer, pattern_sha256, run
from peers import require_binary, require_module
from velk.endpoint import QuicEndpoint
from velk.endpoint_asyncio import UdpEndpoint

require_module("starlette")
require_module("cryptography")
from velk.examples.certs import SelfSigned  # noqa: E402

NGTCP2_TLS = ["--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM",
              "--groups=-GROUP-ALL:+GROUP-X25519"]
WAIT = 30.0


@pytest.fixture(scope="module")
def identity() -> SelfSigned:
    return SelfSigned()


@pytest.fixture(scope="module")
def server(identity: SelfSigned, tmp_path_factory: pytest.TempPathFactory):
    key, cert = identity.write_pem(tmp_path_factory.mktemp("pem"))
    s = AsgiServer(tmp_path_factory.mktemp("h3"), "--certfile", cert, "--keyfile", key,
                   "--http3", "--read-timeout", "1", "--write-timeout", "1",
                   "--idle-timeout", "3")
    s.der = identity.der
    yield s
    assert s.stop() == 0, s.log()


# -- aioquic ------------------------------------------------------------------


def aioquic_requests(port: int, *requests: tuple[bytes, bytes, bytes]) -> list[dict]:
    """Each (method, path, body) over one aioquic connection, in turn."""
    import aioquic_peers
    from aioquic.asyncio.client import connect

    Client = aioquic_peers.client_protocol()

    async def go() -> list[dict]:
        async with connect("127.0.0.1", port, configuration=aioquic_peers.client_config(),
                           create_protocol=Client) as c:
            return [await c.request(*r) for r in requests]

    return asyncio.run(asyncio.wait_for(go(), WAIT))


def test_aioquic_hello_trailers_and_4mib_both_ways(server):
    require_module("aioquic")
    blob = os.urandom(4 * MIB)
    hello, up, down, trailed = aioquic_requests(
        server.port, (b"GET", b"/", b""), (b"POST", b"/upload", blob),
        (b"GET", f"/download?size={4 * MIB}".encode(), b""),
        (b"POST", b"/trailers", b"abc"))
    assert hello["body"] == b"hello over HTTP/3"
    answer = json.loads(up["body"])
    assert answer["sha256"] == hashlib.sha256(blob).hexdigest()
    assert answer["length"] == len(blob) and answer["pieces"] > 1
    assert hashlib.sha256(down["body"]).hexdigest() == pattern_sha256(4 * MIB)
    digest = hashlib.sha256(b"abc").hexdigest().encode()
    assert trailed["body"] == digest + b"\n"
    # The trailer section follows the body: aioquic reports it as headers.
    assert (b"x-sha256", digest) in trailed["headers"]
    assert 'HTTP/3" 200' in server.log()


# -- curl_cffi ------------------------------------------------------------------


def test_curl_cffi_hello_and_4mib_both_ways(server):
    requests = require_module("curl_cffi.requests")
    from curl_cffi.const import CurlHttpVersion

    blob = os.urandom(4 * MIB)
    options = {"verify": False, "http_version": CurlHttpVersion.V3ONLY, "timeout": WAIT}
    with requests.Session() as s:
        hello = s.get(server.url("/", "https"), **options)
        up = s.post(server.url("/upload", "https"), data=blob, **options)
        down = s.get(server.url(f"/download?size={4 * MIB}", "https"), **options)
    assert hello.status_code == 200 and hello.content == b"hello over HTTP/3"
    assert up.json()["sha256"] == hashlib.sha256(blob).hexdigest()
    assert hashlib.sha256(down.content).hexdigest() == pattern_sha256(4 * MIB)


# -- ngtcp2 ----------------------------------------------------------------------


def test_gtlsclient_downloads_by_sha256(server, tmp_path):
    gtlsclient = require_binary("gtlsclient")
    sizes = [100, 300_000, 4 * MIB]
    base = f"https://localhost:{server.port}"
    done = subprocess.run(
        [gtlsclient, *NGTCP2_TLS, "--timeout=5s", "--exit-on-all-streams-close",
         f"--download={tmp_path}", "127.0.0.1", str(server.port),
         *(f"{base}/bytes/{n}" for n in sizes)],
        capture_output=True, timeout=WAIT)
    assert done.returncode == 0, done.stdout.decode(errors="replace")[-3000:]
    for n in sizes:
        got = (tmp_path / str(n)).read_bytes()
        assert hashlib.sha256(got).hexdigest() == pattern_sha256(n)


# -- the TCP side advertises HTTP/3 ---------------------------------------------


def test_tcp_responses_carry_alt_svc(server):
    require_binary("curl")
    head = run(["curl", "-sSk", "--http2", "-o", "/dev/null", "-D", "-",
                server.url("/", "https")])
    assert f'alt-svc: h3=":{server.port}"; ma=86400'.encode() in head.lower()


# -- clients that would hold the server --------------------------------------------


async def velk_client(server, **options):
    """A velk HTTP/3 client connection on its own UDP endpoint."""
    news = asyncio.Event()
    udp = await UdpEndpoint.open(QuicEndpoint(), "127.0.0.1", 0, handler=lambda c: news.set())
    conn = await udp.connect("127.0.0.1", server.port, server_name=b"localhost",
                             server_certificate=server.der, **options)
    return udp, conn, news


async def events_until(conn, news: asyncio.Event, want, timeout: float = 10.0) -> list:
    """The connection's events until `want(event)` holds, within `timeout`."""
    got = []
    async with asyncio.timeout(timeout):
        while True:
            while (ev := conn.next_event()) is not velk.NEED_DATA:
                got.append(ev)
                if want(ev) or ev is velk.CONNECTION_CLOSED:
                    return got
            news.clear()
            await news.wait()


def hello_again(server) -> None:
    hello, = aioquic_requests(server.port, (b"GET", b"/", b""))
    assert hello["body"] == b"hello over HTTP/3"


def test_a_client_granting_no_credit_has_its_stream_reset(server):
    # It never consumes what arrives, so its stream window closes; after the
    # write timeout the server resets the stream and keeps serving others.
    require_module("aioquic")

    async def go():
        udp, conn, news = await velk_client(server, max_stream_window=16384)
        stream = conn.send_request(b"GET", f"/download?size={64 * MIB}".encode(),
                                   b"HTTP/3", [(b"host", b"localhost")])
        stream.end_message()
        udp.wake(conn)
        try:
            got = await events_until(conn, news, lambda e: isinstance(e, velk.RstStream))
        finally:
            udp.close()
        return got

    got = asyncio.run(go())
    assert sum(len(e.data) for e in got if isinstance(e, velk.Data)) < MIB
    hello_again(server)


@pytest.mark.parametrize("leave", [False, True], ids=["stalls", "leaves"])
def test_a_client_stopping_mid_body(server, leave):
    # One that stops sending its body is reset after the read timeout; one
    # that closes its connection mid-body: either way the app sees
    # http.disconnect, and the server serves the next client.
    require_module("aioquic")

    async def go():
        udp, conn, news = await velk_client(server)
        stream = conn.send_request(b"POST", b"/watch", b"HTTP/3",
                                   [(b"host", b"localhost")])
        stream.send_data(b"x" * 1000)
        udp.wake(conn)
        try:
            if leave:
                await asyncio.sleep(0.3)
                conn.close(True, 0x10C)
                udp.wake(conn)
                await asyncio.sleep(0.1)
            else:
                await events_until(conn, news, lambda e: isinstance(e, velk.RstStream))
        finally:
            udp.close()

    before = len(json.loads(aioquic_requests(server.port, (b"GET", b"/seen", b""))[0]["body"]))
    asyncio.run(go())
    for _ in range(50):
        seen = json.loads(aioquic_requests(server.port, (b"GET", b"/seen", b""))[0]["body"])
        if len(seen) > before:
            break
        asyncio.run(asyncio.sleep(0.1))
    assert seen[before:] == ["disconnect after 1000"]


def test_two_workers_share_the_udp_port_and_cap_bodies(identity, tmp_path):
    # Each worker has its own UDP socket on the port (SO_REUSEPORT): every
    # connection lands on one of them and is served whole; a body beyond
    # --max-body gets 413.
    require_module("aioquic")
    key, cert = identity.write_pem(tmp_path)
    s = AsgiServer(tmp_path, "--certfile", cert, "--keyfile", key, "--http3",
                   "--workers", "2", "--worker-mode", "threads", "--max-body", "100000")
    try:
        for _ in range(4):  # new connections, new client ports
            hello, = aioquic_requests(s.port, (b"GET", b"/", b""))
            assert hello["body"] == b"hello over HTTP/3"
        small, = aioquic_requests(s.port, (b"POST", b"/upload", b"x" * 1000))
        assert json.loads(small["body"])["length"] == 1000
        big, = aioquic_requests(s.port, (b"POST", b"/upload", b"x" * 300_000))
        assert (b":status", b"413") in big["headers"]
    finally:
        assert s.stop() == 0, s.log()
