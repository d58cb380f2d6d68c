"""``python -m velk.asgi`` serving a Starlette app to independent clients:
curl and nghttp over HTTP/1.1 and HTTP/2, with TLS (ALPN) and in cleartext
(prior knowledge and h2c upgrade). Hello, 4 MiB both ways checked by sha256,
a response streamed while the app still runs, response trailers, Alt-Svc,
lifespan, and two workers."""

from __future__ import annotations

import hashlib
import json
import os
import select
import subprocess
import time
from pathlib import Path

import pytest

from asgi_server import MIB, AsgiServer, pattern_sha256, run
from peers import require_binary, require_module

require_module("starlette")
require_module("cryptography")
from velk.examples.certs import SelfSigned  # noqa: E402

CURL = "curl"
NGHTTP = "nghttp"
ALT_SVC = 'h3=":4433"; ma=60'


@pytest.fixture(scope="module")
def pem(tmp_path_factory: pytest.TempPathFactory) -> tuple[str, str]:
    return SelfSigned().write_pem(tmp_path_factory.mktemp("pem"))


@pytest.fixture(scope="module")
def servers(pem: tuple[str, str], tmp_path_factory: pytest.TempPathFactory):
    """One TLS server and one cleartext server for the module."""
    key, cert = pem
    d = tmp_path_factory.mktemp("servers")
    tls = AsgiServer(d, "--certfile", cert, "--keyfile", key, "--alt-svc", ALT_SVC)
    plain = AsgiServer(d, "--alt-svc", ALT_SVC)
    yield {"tls": tls, "plain": plain}
    tls.stop()
    plain.stop()


# (name, server, argv before the URL, the HTTP version the request must use)
CLIENTS = [
    ("curl-h1-tls", "tls", [CURL, "-sSk", "--http1.1"], "1.1"),
    ("curl-h2-tls", "tls", [CURL, "-sSk", "--http2"], "2"),
    ("curl-h1-plain", "plain", [CURL, "-sS", "--http1.1"], "1.1"),
    ("curl-h2-prior-knowledge", "plain", [CURL, "-sS", "--http2-prior-knowledge"], "2"),
    ("curl-h2c-upgrade", "plain", [CURL, "-sS", "--http2"], "2"),
    ("nghttp-tls", "tls", [NGHTTP], "2"),
    ("nghttp-prior-knowledge", "plain", [NGHTTP], "2"),
    ("nghttp-h2c-upgrade", "plain", [NGHTTP, "-u"], "2"),
]
BULK_CLIENTS = [c for c in CLIENTS if c[0] in
                ("curl-h1-tls", "curl-h2-tls", "curl-h1-plain", "curl-h2-prior-knowledge",
                 "nghttp-tls")]


def url_of(servers, which: str, path: str) -> str:
    return servers[which].url(path, "https" if which == "tls" else "http")


@pytest.mark.parametrize("name,which,argv,version", CLIENTS, ids=[c[0] for c in CLIENTS])
def test_hello_over_each_client_and_protocol(servers, name, which, argv, version):
    require_binary(argv[0])
    body = run(argv + [url_of(servers, which, "/")])
    assert body == f"hello over HTTP/{version}".encode()


@pytest.mark.parametrize("name,which,argv,version", BULK_CLIENTS,
                         ids=[c[0] for c in BULK_CLIENTS])
def test_4mib_upload_and_download_by_sha256(servers, tmp_path, name, which, argv, version):
    require_binary(argv[0])
    blob = os.urandom(4 * MIB)
    upload = tmp_path / "upload.bin"
    upload.write_bytes(blob)
    if argv[0] == CURL:
        sent = run(argv + ["--data-binary", f"@{upload}", url_of(servers, which, "/upload")])
    else:
        sent = run(argv + ["-d", str(upload), url_of(servers, which, "/upload")])
    answer = json.loads(sent)
    assert answer["sha256"] == hashlib.sha256(blob).hexdigest()
    assert answer["length"] == len(blob)
    assert answer["pieces"] > 1  # handed to the app as it arrived, not whole

    got = run(argv + [url_of(servers, which, f"/download?size={4 * MIB}")])
    assert len(got) == 4 * MIB
    assert hashlib.sha256(got).hexdigest() == pattern_sha256(4 * MIB)


def read_until(proc: subprocess.Popen, marker: bytes, timeout: float = 10) -> bytes:
    """Reads the process's stdout until `marker` appears, within `timeout`."""
    assert proc.stdout is not None
    data = b""
    deadline = time.monotonic() + timeout
    while marker not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            proc.kill()
            pytest.fail(f"no {marker!r} within {timeout}s; got {data!r}")
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.parametrize("which,argv", [("tls", [CURL, "-sSkN", "--http1.1"]),
                                        ("tls", [CURL, "-sSkN", "--http2"]),
                                        ("plain", [CURL, "-sSN", "--http2-prior-knowledge"])],
                         ids=["h1-tls", "h2-tls", "h2-plain"])
def test_response_streams_while_the_app_runs(servers, which, argv):
    require_binary(CURL)
    name = f"{which}-{argv[-1].strip('-')}"
    proc = subprocess.Popen(argv + [url_of(servers, which, f"/gate/{name}")],
                            stdout=subprocess.PIPE)
    try:
        first = read_until(proc, b"first\n")
        assert b"second" not in first
        assert run(argv + [url_of(servers, which, f"/open/{name}")]) == b"opened"
        rest = read_until(proc, b"second\n")
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    assert first + rest == b"first\nsecond\n"


@pytest.mark.parametrize("argv", [[CURL, "-sSk", "--http2"],
                                  [CURL, "-sSk", "--http1.1", "-H", "TE: trailers"]],
                         ids=["h2", "h1-chunked"])
def test_response_trailers(servers, tmp_path, argv):
    require_binary(CURL)
    headers = tmp_path / "headers"
    body = run(argv + ["-D", str(headers), "--data-binary", "trailer me",
                       url_of(servers, "tls", "/trailers")])
    digest = hashlib.sha256(b"trailer me").hexdigest()
    assert body == digest.encode() + b"\n"
    dumped = headers.read_text().lower()
    assert f"x-sha256: {digest}" in dumped


def test_alt_svc_and_lifespan_state_on_both_protocols(servers, tmp_path):
    require_binary(CURL)
    for flag in ("--http1.1", "--http2"):
        headers = tmp_path / "h"
        body = run([CURL, "-sSk", flag, "-D", str(headers), url_of(servers, "tls", "/state")])
        assert body == b"yes"
        assert f"alt-svc: {ALT_SVC}" in headers.read_text().lower()


def test_lifespan_shutdown_runs_on_sigterm(tmp_path):
    require_binary(CURL)
    marker = tmp_path / "stopped"
    server = AsgiServer(tmp_path, env={"VELK_TEST_SHUTDOWN_FILE": str(marker)})
    try:
        assert run([CURL, "-sS", server.url("/state")]) == b"yes"
    finally:
        code = server.stop()
    assert code == 0
    assert marker.read_text() == "stopped"
    assert '"GET /state HTTP/1.1" 200' in server.log()  # the access log


@pytest.mark.parametrize("mode", ["threads", "processes"])
def test_two_workers_share_the_port(tmp_path, mode):
    require_binary(CURL)
    server = AsgiServer(tmp_path, "--workers", "2", "--worker-mode", mode, "--no-access-log")
    try:
        for _ in range(8):
            assert run([CURL, "-sS", server.url("/")]) == b"hello over HTTP/1.1"
            assert run([CURL, "-sS", "--http2-prior-knowledge", server.url("/")]) == \
                b"hello over HTTP/2"
    finally:
        assert server.stop() == 0
    assert "GET /" not in server.log()
