"""A real browser: headless Chromium loads a page from ``python -m velk.asgi``
over HTTPS, trusting the test certificate by its key hash, and its net-log
shows which protocol carried the request: HTTP/2, and HTTP/3 when the
server also serves it (the Alt-Svc field of its HTTP/2 response names the
UDP port)."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

from asgi_server import AsgiServer
from peers import require_binary, require_module

require_module("starlette")
require_module("cryptography")
from velk.examples.certs import SelfSigned  # noqa: E402

BROWSER_SECONDS = 90


def net_log(path: Path) -> dict:
    """Chromium's net-log; a log cut short at exit is closed before parsing."""
    text = path.read_text()
    try:
        return json.loads(text)
    except json.JSONDecodeError:
        return json.loads(text.rstrip().rstrip(",") + "]}")


def events_named(log: dict, name: str) -> list[dict]:
    code = log["constants"]["logEventTypes"][name]
    return [e for e in log["events"] if e["type"] == code]


def test_chromium_loads_a_page_over_http2(tmp_path):
    chromium = require_binary("chromium")
    identity = SelfSigned()
    key, cert = identity.write_pem(tmp_path)
    server = AsgiServer(tmp_path, "--certfile", cert, "--keyfile", key)
    log_path = tmp_path / "netlog.json"
    try:
        page = subprocess.run(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
             "--no-first-run", f"--user-data-dir={tmp_path / 'profile'}",
             f"--ignore-certificate-errors-spki-list={identity.spki_sha256()}",
             f"--log-net-log={log_path}", "--net-log-capture-mode=Everything",
             "--dump-dom", server.url("/", "https")],
            capture_output=True, text=True, timeout=BROWSER_SECONDS)
    finally:
        server.stop()
    assert "hello over HTTP/2" in page.stdout, page.stderr[-2000:]
    log = net_log(log_path)
    sent = events_named(log, "HTTP2_SESSION_SEND_HEADERS")
    paths = [h for e in sent for h in e.get("params", {}).get("headers", [])
             if h.startswith(":path:")]
    assert ":path: /" in paths, "the net-log shows no HTTP/2 request for /"
    assert '"GET / HTTP/2" 200' in server.log()


def load_page(chromium: str, identity: SelfSigned, profile: Path, log_path: Path, url: str,
              *flags: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
         "--no-first-run", f"--user-data-dir={profile}",
         f"--ignore-certificate-errors-spki-list={identity.spki_sha256()}",
         f"--log-net-log={log_path}", "--net-log-capture-mode=Everything",
         *flags, "--dump-dom", url],
        capture_output=True, text=True, timeout=BROWSER_SECONDS)


def test_chromium_goes_from_http2_to_http3(tmp_path):
    # The first load is HTTP/2 and its response advertises h3 on the UDP
    # port; the second (same profile, QUIC forced for the origin so that the
    # outcome does not hang on Chromium's racing of TCP and QUIC) is HTTP/3.
    chromium = require_binary("chromium")
    identity = SelfSigned()
    key, cert = identity.write_pem(tmp_path)
    server = AsgiServer(tmp_path, "--certfile", cert, "--keyfile", key, "--http3")
    profile = tmp_path / "profile"
    first_log, second_log = tmp_path / "first.json", tmp_path / "second.json"
    try:
        first = load_page(chromium, identity, profile, first_log, server.url("/", "https"))
        second = load_page(chromium, identity, profile, second_log, server.url("/", "https"),
                           "--enable-quic", f"--origin-to-force-quic-on=127.0.0.1:{server.port}")
    finally:
        server.stop()
    assert "hello over HTTP/2" in first.stdout, first.stderr[-2000:]
    log = net_log(first_log)
    received = [h for e in events_named(log, "HTTP2_SESSION_RECV_HEADERS")
                for h in e.get("params", {}).get("headers", [])]
    assert f'alt-svc: h3=":{server.port}"; ma=86400' in received
    assert "hello over HTTP/3" in second.stdout, second.stderr[-2000:]
    log = net_log(second_log)
    assert events_named(log, "QUIC_SESSION"), "the net-log shows no QUIC session"
    sent = events_named(log, "HTTP3_HEADERS_SENT")
    paths = [h for e in sent for h in e.get("params", {}).get("headers", [])
             if h.startswith(":path:")]
    assert ":path: /" in paths, "the net-log shows no HTTP/3 request for /"
    assert not events_named(log, "HTTP2_SESSION_SEND_HEADERS")
    access = server.log()
    assert '"GET / HTTP/2" 200' in access and '"GET / HTTP/3" 200' in access
