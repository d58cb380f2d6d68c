"""curl (an independent client) against the example server over loopback TCP."""

import subprocess

import pytest

from conftest import start_example_server
from peers import require_binary
from velk.examples.server import MAX_REQUEST_BODY

@pytest.fixture(scope="module")
def server_port():
    proc, port = start_example_server("velk.examples.http1_server")
    yield port
    proc.terminate()
    proc.wait(timeout=5)


def curl(*args):
    return subprocess.run([require_binary("curl"), "-sS", "--max-time", "10", *args],
                          capture_output=True, timeout=20)


def test_curl_get_and_keepalive(server_port):
    base = f"http://127.0.0.1:{server_port}"
    # Two URLs on one command line share one connection.
    r = curl("-v", f"{base}/", f"{base}/chunked")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello from velk\none two three\n"
    assert b"Re-using existing connection" in r.stderr or b"Reusing existing" in r.stderr


def test_curl_post_chunked_echo(server_port):
    r = curl("-H", "Transfer-Encoding: chunked", "--data-binary", "abc" * 1000,
             f"http://127.0.0.1:{server_port}/echo")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"abc" * 1000


def curl_expect(port, body, *args):
    return subprocess.run([require_binary("curl"), "-sS", "--max-time", "10",
                           "--data-binary", "@-", "-H", "Expect: 100-continue", *args,
                           f"http://127.0.0.1:{port}/echo"],
                          input=body, capture_output=True, timeout=20)


def test_curl_expect_continue_and_head(server_port):
    body = b"z" * MAX_REQUEST_BODY  # the largest body the server takes
    r = curl_expect(server_port, body)
    assert r.returncode == 0, r.stderr
    assert r.stdout == body
    # One byte more is refused with 413 in place of the 100 (Continue).
    r = curl_expect(server_port, body + b"z", "-v", "-o", "/dev/null", "-w", "%{http_code}")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"413"
    assert b"HTTP/1.1 100" not in r.stderr
    r = curl("-I", f"http://127.0.0.1:{server_port}/")
    assert r.returncode == 0 and r.stdout.startswith(b"HTTP/1.1 200 OK")
    assert b"content-length: 16" in r.stdout.lower()


def test_curl_404_and_204(server_port):
    r = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{server_port}/missing")
    assert r.stdout == b"404"
    r = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{server_port}/empty")
    assert r.stdout == b"204"
