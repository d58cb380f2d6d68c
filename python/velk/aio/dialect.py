"""Which HTTP version a cleartext connection speaks: the HTTP/2 client
preface (prior knowledge) or HTTP/1.1, and the h2c upgrade from HTTP/1.1."""

from __future__ import annotations

import velk

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# No HTTP/1.1 request starts this way ("PRI" with the version HTTP/2.0).
PREFACE_LINE = b"PRI * HTTP/2.0"


def classify(data: bytes) -> bool | None:
    """True when `data` opens an HTTP/2 connection (the preface, or a damaged
    one whose first line is the preface's: that is an HTTP/2 client's mistake
    and gets HTTP/2's answer), False for HTTP/1.1, None while it cannot tell."""
    if len(data) < len(PREFACE) and PREFACE.startswith(data):
        return None
    return data.startswith(PREFACE_LINE)


def upgrade_h2c(h1: velk.H1Connection, req: velk.Request
                ) -> tuple[velk.H2Connection, bytes] | None:
    """Answers an HTTP/1.1 request asking for h2c with 101 and returns the new
    HTTP/2 connection (stream 1 seeded) and the 101 bytes, or None when the
    request is not a usable h2c upgrade (RFC 9113 §3.1 leaves it to HTTP/1.1)."""
    upgrade = h1.upgrade()
    if upgrade is None or b"h2c" not in [t.strip().lower() for t in upgrade.split(b",")]:
        return None
    headers = req.headers if isinstance(req.headers, list) else req.headers.to_list()
    settings = [v for n, v in headers if n.lower() == b"http2-settings"]
    if len(settings) != 1:
        return None
    # A request body, if any, has already arrived as HTTP/1.1: its framing
    # fields do not describe anything on stream 1.
    seeded = [(n, v) for n, v in headers
              if n.lower() not in (b"content-length", b"transfer-encoding")]
    h2 = velk.H2Connection(velk.SERVER)
    try:
        h2.initiate_upgrade_connection(req.method, req.target, seeded, settings[0].strip())
    except (ValueError, velk.LocalProtocolError):
        return None
    h1.send_response(101, [(b"Connection", b"Upgrade"), (b"Upgrade", b"h2c")])
    return h2, h1.data_to_send()
