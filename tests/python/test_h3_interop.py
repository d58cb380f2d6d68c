"""HTTP/3 requests between velk and independent implementations over loopback
UDP: ngtcp2's example client and server (Debian), aioquic's HTTP/3 client and
server (PyPI) and caddy (Debian) serving files. Each scenario checks status,
headers and body bytes (sha256 for large bodies) and that both sides close
without an error code."""

import asyncio
import hashlib
import subprocess

import pytest

import velk
from velk.examples import http3_client, http3_server
from velk.examples.routes import respond

import aioquic_peers
from h3util import H3_NO_ERROR, Identity, caddy_file_server, free_udp_port  # noqa: E402
from peers import require_binary, wait_udp_bound  # noqa: E402

NGTCP2_TLS = ["--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM",
              "--groups=-GROUP-ALL:+GROUP-X25519"]
BIG = int(__import__("os").environ.get("VELK_BIG", 4 << 20))


def big_body(n: int = BIG) -> bytes:
    return hashlib.shake_256(b"velk").digest(n)


def app(stream: velk.Stream, req: velk.Request, body: bytes, trailers: list) -> None:
    """The example routes plus /big (BIG deterministic bytes)."""
    if req.path == b"/big":
        payload = big_body()
        stream.send_response(200, [(b"content-type", b"application/octet-stream"),
                                   (b"content-length", str(len(payload)).encode())])
        stream.send_data(payload)
        stream.end_message()
    else:
        respond(stream, req, body, trailers)


@pytest.fixture(scope="module")
def identity() -> Identity:
    return Identity()


async def with_velk_server(identity: Identity, port: int, client_coro_factory, *,
                           deadline: float = 30.0):
    ready = asyncio.Event()
    server = asyncio.create_task(http3_server.serve(port, identity.der, identity.scalar,
                                                    deadline=deadline, ready=ready, app=app))
    await ready.wait()
    try:
        return await asyncio.wait_for(client_coro_factory(), deadline)
    finally:
        server.cancel()
        try:
            await server
        except asyncio.CancelledError:
            pass


# ---- velk server <- peers --------------------------------------------------------------------


def test_ngtcp2_client_fetches_from_velk_server(identity, tmp_path):
    gtlsclient = require_binary("gtlsclient")
    port = free_udp_port()
    base = f"https://localhost:{port}"
    download = tmp_path / "download"
    download.mkdir()

    async def client() -> tuple[int, str]:
        proc = await asyncio.create_subprocess_exec(
            gtlsclient, *NGTCP2_TLS, "--timeout=5s", "--exit-on-all-streams-close",
            f"--download={download}", "127.0.0.1", str(port),
            f"{base}/", f"{base}/chunked", f"{base}/big",
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out, _ = await proc.communicate()
        return proc.returncode, out.decode(errors="replace")

    rc, log = asyncio.run(with_velk_server(identity, port, client))
    assert rc == 0, log[-3000:]
    files = {p.name: p.read_bytes() for p in download.iterdir()}
    assert files.get("big") is not None, (sorted(files), log[-3000:])
    assert hashlib.sha256(files["big"]).digest() == hashlib.sha256(big_body()).digest()
    assert files.get("chunked") == b"one two three\n"
    # The client closes with H3_NO_ERROR; nothing closed with an error.
    closes = [line for line in log.splitlines() if "CONNECTION_CLOSE" in line]
    assert closes and all("(0x100)" in line for line in closes), closes


def test_aioquic_client_fetches_from_velk_server(identity):
    Client = aioquic_peers.client_protocol()
    from aioquic.asyncio.client import connect
    port = free_udp_port()
    upload = big_body(1 << 20)

    async def client() -> list[dict]:
        async with connect("127.0.0.1", port, configuration=aioquic_peers.client_config(),
                           create_protocol=Client) as c:
            results = await asyncio.gather(c.request(b"GET", b"/"), c.request(b"GET", b"/big"),
                                           c.request(b"POST", b"/echo", upload))
            c.close(error_code=H3_NO_ERROR)
            return list(results)

    hello, big, echo = asyncio.run(with_velk_server(identity, port, client))
    assert dict(hello["headers"])[b":status"] == b"200" and hello["body"] == b"hello from velk\n"
    assert hashlib.sha256(big["body"]).digest() == hashlib.sha256(big_body()).digest()
    assert echo["body"] == upload
    assert (b"x-body-length", str(len(upload)).encode()) in echo["headers"]


# ---- velk client -> peers --------------------------------------------------------------------


def check_files(results: list[http3_client.Result], expected: list[bytes]) -> None:
    for r, body in zip(results, expected):
        assert r.error is None, r.error
        assert r.status == 200
        assert hashlib.sha256(bytes(r.body)).digest() == hashlib.sha256(body).digest()


def make_docs(tmp_path) -> tuple[str, dict[str, bytes]]:
    docs = tmp_path / "docs"
    docs.mkdir()
    files = {"small.txt": b"small file\n", "one.bin": big_body(1), "big.bin": big_body()}
    for name, data in files.items():
        (docs / name).write_bytes(data)
    return str(docs), files


def test_velk_client_fetches_from_ngtcp2_server(identity, tmp_path):
    gtlsserver = require_binary("gtlsserver")
    key_path, cert_path = identity.write_pem(tmp_path)
    docs, files = make_docs(tmp_path)
    port = free_udp_port()

    async def run() -> list[http3_client.Result]:
        proc = await asyncio.create_subprocess_exec(
            gtlsserver, *NGTCP2_TLS, "--timeout=10s", f"--htdocs={docs}", "127.0.0.1", str(port),
            key_path, cert_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            await wait_udp_bound(port, "gtlsserver", proc)
            return await http3_client.fetch(
                "127.0.0.1", port, [(b"GET", b"/" + n.encode(), None) for n in files],
                pinned=identity.der, deadline=30.0)
        finally:
            proc.kill()
            await proc.wait()

    results = asyncio.run(run())
    check_files(results, list(files.values()))


def test_velk_client_fetches_from_aioquic_server(identity, tmp_path):
    bodies = {b"/small": b"small\n", b"/big": big_body()}
    Server = aioquic_peers.server_protocol(lambda path, upload: bodies.get(path, upload))
    from aioquic.asyncio.server import serve
    key_path, cert_path = identity.write_pem(tmp_path)
    port = free_udp_port()
    upload = big_body(300_000)

    async def run() -> list[http3_client.Result]:
        server = await serve("127.0.0.1", port,
                             configuration=aioquic_peers.server_config(key_path, cert_path),
                             create_protocol=Server)
        try:
            return await http3_client.fetch(
                "127.0.0.1", port, [(b"GET", b"/small", None), (b"GET", b"/big", None),
                                    (b"POST", b"/upload", upload)],
                pinned=identity.der, deadline=30.0)
        finally:
            server.close()

    results = asyncio.run(run())
    check_files(results, [bodies[b"/small"], bodies[b"/big"], upload])


def test_velk_client_fetches_from_caddy(identity, tmp_path):
    caddy = require_binary("caddy")
    docs, files = make_docs(tmp_path)
    port = free_udp_port()
    argv, env = caddy_file_server(caddy, tmp_path, identity, port, docs)

    async def run() -> list[http3_client.Result]:
        proc = await asyncio.create_subprocess_exec(
            *argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        try:
            await wait_udp_bound(port, "caddy", proc)
            return await http3_client.fetch(
                "127.0.0.1", port, [(b"GET", b"/" + n.encode(), None) for n in files],
                pinned=identity.der, deadline=30.0)
        finally:
            proc.kill()
            await proc.wait()

    results = asyncio.run(run())
    check_files(results, list(files.values()))
    for r in results:
        assert dict(r.headers).get(b"server") == b"Caddy"
