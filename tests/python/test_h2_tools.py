"""Independent HTTP/2 clients (nghttp, h2load, curl) against the example server
over loopback TCP: prior knowledge, h2c upgrade and plain HTTP/1.1 on one port."""

import os
import re
import socket
import subprocess

import pytest

from conftest import start_example_server
from peers import require_binary, require_module


@pytest.fixture(scope="module", params=["velk.examples.http2_server",
                                        "velk.examples.http1_server"])
def base(request):
    proc, port = start_example_server(request.param)
    yield f"http://127.0.0.1:{port}"
    proc.terminate()
    proc.wait(timeout=5)


def run(tool, *args, data=None):
    return subprocess.run([require_binary(tool), *args], input=data, capture_output=True,
                          timeout=30)


def curl(*args, data=None):
    return run("curl", "-sS", "--max-time", "10", *args, data=data)


def test_nghttp_prior_knowledge(base):
    r = run("nghttp", "-nv", f"{base}/")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert "recv (stream_id=13) :status: 200" in out
    assert "SETTINGS_ENABLE_CONNECT_PROTOCOL(0x08):1" in out
    assert re.search(r"recv DATA frame <length=16, flags=0x0\d, stream_id=13>", out)
    assert "END_STREAM" in out and "GOAWAY" in out
    # Several streams at once, with the body echoed and trailers after it.
    r = run("nghttp", "-v", "-d", "/etc/hostname", f"{base}/echo", f"{base}/chunked",
            f"{base}/empty", f"{base}/missing")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    for status in ("200", "204", "404"):
        assert f":status: {status}" in out
    assert "x-body-length: %d" % os.path.getsize("/etc/hostname") in out
    assert "x-pieces: 3" in out


def test_h2load_burst(base):
    r = run("h2load", "-n", "200", "-c", "2", "-m", "10", f"{base}/")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert "200 total, 200 started, 200 done, 200 succeeded, 0 failed, 0 errored" in out
    assert "status codes: 200 2xx" in out
    r = run("h2load", "-n", "60", "-c", "2", "-m", "6", "-d", "/etc/services", f"{base}/echo")
    assert r.returncode == 0, r.stderr
    assert "60 succeeded, 0 failed" in r.stdout.decode()


def test_curl_prior_knowledge(base):
    r = curl("--http2-prior-knowledge", "-i", f"{base}/")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"HTTP/2 200") and r.stdout.endswith(b"hello from velk\n")
    body = os.urandom(300_000)  # beyond every initial window
    r = curl("--http2-prior-knowledge", "--data-binary", "@-", f"{base}/echo", data=body)
    assert r.returncode == 0, r.stderr
    assert r.stdout == body
    r = curl("--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", f"{base}/empty")
    assert r.stdout == b"204"
    r = curl("--http2-prior-knowledge", "-I", f"{base}/chunked")
    assert r.stdout.startswith(b"HTTP/2 200") and b"x-pieces" not in r.stdout


def test_curl_h2c_upgrade(base):
    r = curl("--http2", "-v", f"{base}/chunked")
    assert r.returncode == 0, r.stderr
    assert b"HTTP/1.1 101 Switching Protocols" in r.stderr
    assert b"< HTTP/2 200" in r.stderr
    assert r.stdout == b"one two three\n"
    r = curl("--http2", "-I", f"{base}/")
    assert r.returncode == 0 and b"HTTP/2 200" in r.stdout and b"content-length: 16" in r.stdout


def test_upgrade_with_body_h2_client(base):
    """An upgrade request with a body (curl never sends one): the body travels as
    HTTP/1.1, the answer to it as HTTP/2 on stream 1, then more streams follow."""
    require_module("h2")
    import h2.config
    import h2.connection
    import h2.events

    hc = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                              header_encoding=None))
    settings = hc.initiate_upgrade_connection()
    body = os.urandom(70_000)
    host, port = base[len("http://"):].split(":")
    with socket.create_connection((host, int(port)), timeout=10) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n"
                     b"Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                     b"HTTP2-Settings: %s\r\n\r\n" % (host.encode(), len(body), settings) + body)
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += sock.recv(65536)
        head, rest = buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101 ") and b"Upgrade: h2c" in head
        sock.sendall(hc.data_to_send())
        hc.send_headers(3, [(b":method", b"GET"), (b":scheme", b"http"),
                            (b":authority", host.encode()), (b":path", b"/")], end_stream=True)
        sock.sendall(hc.data_to_send())
        events = hc.receive_data(rest) if rest else []
        got = {1: b"", 3: b""}
        ended = set()
        while ended != {1, 3}:
            for ev in events:
                if isinstance(ev, h2.events.DataReceived):
                    got[ev.stream_id] += ev.data
                    hc.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    ended.add(ev.stream_id)
            sock.sendall(hc.data_to_send())
            if ended != {1, 3}:
                chunk = sock.recv(65536)
                assert chunk, "server closed early"
                events = hc.receive_data(chunk)
    assert got == {1: body, 3: b"hello from velk\n"}


def test_curl_http1_still_served(base):
    r = curl("-i", f"{base}/")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"HTTP/1.1 200 OK") and r.stdout.endswith(b"hello from velk\n")


def _exchange(base, payload, until):
    host, port = base[len("http://"):].split(":")
    with socket.create_connection((host, int(port)), timeout=10) as sock:
        sock.sendall(payload)
        buf = b""
        while until not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                break
            buf += chunk
    return buf


@pytest.mark.parametrize("upgrade_fields", [
    b"Connection: Upgrade\r\nUpgrade: h2c\r\n",  # no HTTP2-Settings
    b"Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: A\r\n",  # bad
    b"Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\n"
    b"HTTP2-Settings: AAMAAABk\r\n",  # two of them
    b"Connection: Upgrade\r\nUpgrade: websocket\r\n",
])
def test_unusable_upgrade_stays_http1(base, upgrade_fields):
    # RFC 9113 §3.2 (RFC 7540 §3.2.1): no upgrade without exactly one valid
    # HTTP2-Settings; the request is answered over HTTP/1.1 instead.
    out = _exchange(base, b"GET / HTTP/1.1\r\nHost: h\r\n" + upgrade_fields +
                    b"Connection: close\r\n\r\n", b"hello from velk\n")
    assert out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(b"hello from velk\n")


def test_broken_http2_peer_gets_goaway(base):
    settings = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    headers_on_stream_0 = b"\x00\x00\x01\x01\x04\x00\x00\x00\x00x"
    out = _exchange(base, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings + headers_on_stream_0,
                    b"\x07\x00\x00\x00\x00\x00")
    i = out.index(b"\x00\x00\x08\x07\x00\x00\x00\x00\x00")  # GOAWAY, 8 bytes, stream 0
    assert out[i + 13:i + 17] == b"\x00\x00\x00\x01"  # PROTOCOL_ERROR
