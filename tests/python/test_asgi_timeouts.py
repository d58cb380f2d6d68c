"""Clients that hold a server's resources: a head trickled byte by byte, a
TLS handshake never started, a response never read, a body cut off. The
server (one-second timeouts) drops each after its timeout, serves others
meanwhile, and the application sees http.disconnect."""

from __future__ import annotations

import json
import socket
import threading
import time
from pathlib import Path

import pytest

from asgi_server import MIB, AsgiServer, run
from peers import require_binary, require_module

require_module("starlette")
h2_connection = require_module("h2.connection")
h2_config = require_module("h2.config")
h2_events = require_module("h2.events")
require_module("cryptography")
from velk.examples.certs import SelfSigned  # noqa: E402

TIMEOUTS = ["--read-timeout", "1", "--idle-timeout", "1", "--write-timeout", "1",
            "--handshake-timeout", "1"]
# Long enough for any one-second timeout and the server's sweep; bounds
# every wait below.
DROPPED_WITHIN = 8.0


@pytest.fixture(scope="module")
def server(tmp_path_factory: pytest.TempPathFactory):
    s = AsgiServer(tmp_path_factory.mktemp("timeouts"), *TIMEOUTS, "--no-access-log")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory: pytest.TempPathFactory):
    d = tmp_path_factory.mktemp("timeouts-tls")
    key, cert = SelfSigned().write_pem(d)
    s = AsgiServer(d, *TIMEOUTS, "--no-access-log", "--certfile", cert, "--keyfile", key)
    yield s
    s.stop()


def drain_until_closed(sock: socket.socket, deadline: float) -> tuple[bytes, bool]:
    """Reads until the server closes or resets the connection, or the
    deadline passes; (bytes read, whether it closed)."""
    data = b""
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(1 << 20)
        except TimeoutError:
            break
        except ConnectionResetError:
            return data, True
        if not chunk:
            return data, True
        data += chunk
    return data, False


def h2_client() -> object:
    conn = h2_connection.H2Connection(h2_config.H2Configuration(client_side=True))
    conn.initiate_connection()
    return conn


def h2_request(conn, path: str, stream_id: int = 1, end: bool = True) -> None:
    conn.send_headers(stream_id, [(":method", "GET" if end else "POST"), (":scheme", "http"),
                                  (":authority", "127.0.0.1"), (":path", path)],
                      end_stream=end)


def trickle_h1(sock: socket.socket, stop: threading.Event) -> None:
    sock.sendall(b"GET / HTTP/1.1\r\n")
    while not stop.wait(0.2):
        try:
            sock.sendall(b"X")
        except OSError:
            return


def trickle_h2(sock: socket.socket, stop: threading.Event) -> None:
    conn = h2_client()
    h2_request(conn, "/")
    data = conn.data_to_send()
    head, rest = data[:-20], data[-20:]  # the HEADERS frame left unfinished
    sock.sendall(head)
    for i in range(len(rest)):
        if stop.wait(0.3):
            return
        try:
            sock.sendall(rest[i:i + 1] if i < len(rest) - 1 else b"")
        except OSError:
            return


def silent(sock: socket.socket, stop: threading.Event) -> None:
    """Connects to a TLS port and never starts the handshake."""


@pytest.mark.parametrize("which,behaviour", [("plain", trickle_h1), ("plain", trickle_h2),
                                             ("tls", silent)],
                         ids=["h1-trickled-head", "h2-trickled-headers", "tls-no-handshake"])
def test_slow_client_is_dropped_while_others_are_served(server, tls_server, which, behaviour):
    require_binary("curl")
    target = server if which == "plain" else tls_server
    sock = socket.create_connection(("127.0.0.1", target.port), timeout=5)
    stop = threading.Event()
    thread = threading.Thread(target=behaviour, args=(sock, stop), daemon=True)
    thread.start()
    try:
        started = time.monotonic()
        scheme = "https" if which == "tls" else "http"
        assert run(["curl", "-sSk", target.url("/", scheme)]).startswith(b"hello")
        _, closed = drain_until_closed(sock, started + DROPPED_WITHIN)
        assert closed, "the slow client was never dropped"
    finally:
        stop.set()
        thread.join(5)
        sock.close()


def test_h1_client_that_never_reads_is_dropped(server):
    require_binary("curl")
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", server.port))
    size = 256 * MIB
    sock.sendall(f"GET /download?size={size} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    try:
        time.sleep(3)  # the socket buffers fill, the write timeout runs out
        assert run(["curl", "-sS", server.url("/")]) == b"hello over HTTP/1.1"
        data, closed = drain_until_closed(sock, time.monotonic() + DROPPED_WITHIN)
        assert closed
        assert len(data) < size // 4  # the server gave up long before the end
    finally:
        sock.close()


def test_h2_client_that_grants_no_window_is_reset_then_closed(server):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    conn = h2_client()
    h2_request(conn, f"/download?size={16 * MIB}")
    sock.sendall(conn.data_to_send())
    try:
        # Never acknowledge DATA: the stream's window closes after 64 KiB.
        data, closed = drain_until_closed(sock, time.monotonic() + DROPPED_WITHIN)
        assert closed
        assert len(data) < 1 * MIB
        conn.config.normalize_inbound_headers = False
        events = conn.receive_data(data)
        kinds = {type(e).__name__ for e in events}
        assert "StreamReset" in kinds
        assert "ConnectionTerminated" in kinds  # GOAWAY before the close
    finally:
        sock.close()


@pytest.mark.parametrize("protocol", ["h1", "h2"])
def test_client_leaving_mid_body_frees_the_request(server, protocol):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    declared, sent = 1_000_000, 100_000
    if protocol == "h1":
        sock.sendall(b"POST /watch HTTP/1.1\r\nHost: x\r\nContent-Length: "
                     + str(declared).encode() + b"\r\n\r\n" + b"x" * sent)
    else:
        conn = h2_client()
        h2_request(conn, "/watch", end=False)
        conn.send_data(1, b"x" * 16384)
        sock.sendall(conn.data_to_send())
        sent = 16384
    time.sleep(0.3)
    sock.close()
    deadline = time.monotonic() + DROPPED_WITHIN
    while time.monotonic() < deadline:
        seen = json.loads(run(["curl", "-sS", server.url("/seen")]))
        if f"disconnect after {sent}" in seen:
            break
        time.sleep(0.1)
    else:
        pytest.fail(f"the app never saw http.disconnect: {seen}")
