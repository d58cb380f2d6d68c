"""A real browser: headless Chromium loads a page from ``python -m velk.asgi``
over HTTPS, trusting the test certificate by its key hash, and its net-log
shows which protocol carried the request."""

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
