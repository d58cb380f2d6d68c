"""The Python surface of H2Connection and Stream: argument checks, messages,
limits, and the h2c upgrade entry point."""

import base64
import re
import struct

import pytest

from peers import require_module

hpack = require_module("hpack")

import velk
from h2peer import PREFACE, frame, split_frames


DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = \
    0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4

LOCAL_PROTOCOL = "invalid HTTP/2 send: a pseudo-header order, status, or stream id was rejected"
INVALID_FIELD = "invalid field: a header name/value contained CR/LF/NUL or an uppercase byte"
BAD_UPGRADE = re.escape(
    "the upgrade request is not a valid HTTP/2 request (forbidden header or bad pseudo-header)")
BAD_SETTINGS = "the HTTP2-Settings header is not a valid SETTINGS payload"


def b64(payload: bytes) -> bytes:
    return base64.urlsafe_b64encode(payload).rstrip(b"=")


def setting(ident: int, value: int) -> bytes:
    return struct.pack(">HI", ident, value)


def settings_entries(payload: bytes) -> list[tuple[int, int]]:
    return [struct.unpack(">HI", payload[i:i + 6]) for i in range(0, len(payload), 6)]


def decode_block(block: bytes) -> list[tuple[bytes, bytes]]:
    return [(bytes(n), bytes(v)) for n, v in hpack.Decoder().decode(block, raw=True)]


def server_with_peer_stream(sid: int = 1) -> velk.H2Connection:
    """A server that has received the client preface, SETTINGS and a GET on `sid`."""
    conn = velk.H2Connection(velk.SERVER)
    block = hpack.Encoder().encode([(b":method", b"GET"), (b":scheme", b"http"),
                                    (b":authority", b"a"), (b":path", b"/")])
    conn.receive_data(PREFACE + frame(SETTINGS, 0, 0) +
                      frame(HEADERS, END_STREAM | END_HEADERS, sid, block))
    while conn.next_event() is not velk.NEED_DATA:
        pass
    conn.data_to_send()
    return conn


def client() -> velk.H2Connection:
    conn = velk.H2Connection(velk.CLIENT)
    conn.initiate_connection()
    conn.data_to_send()
    return conn


# ------------------------------------------------------------ construction

def test_factory_and_preface():
    assert type(velk.Connection(velk.CLIENT, velk.HTTP2)) is velk.H2Connection
    assert type(velk.Connection(velk.SERVER, protocol=velk.HTTP2)) is velk.H2Connection
    c = velk.H2Connection(velk.CLIENT)
    assert c.data_to_send() == b""  # the preface is written lazily
    c.initiate_connection()
    c.initiate_connection()
    out = c.data_to_send()
    # The client also turns server push off: it never accepts PUSH_PROMISE.
    assert out[:24] == PREFACE and len(out) == 24 + 39
    (f,) = split_frames(out)
    assert f[:3] == (SETTINGS, 0, 0)
    assert settings_entries(f[3]) == [(3, 128), (6, 65536), (1, 4096), (5, 16384), (2, 0)]
    s = velk.H2Connection(velk.SERVER)
    s.initiate_connection()
    out = s.data_to_send()
    assert len(out) == 39
    assert settings_entries(split_frames(out)[0][3])[-1] == (8, 1)
    assert c.data_to_send() == b"" and s.data_to_send() == b""


def test_server_preface_split_and_mismatch():
    conn = velk.H2Connection(velk.SERVER)
    for i in range(0, 24, 5):
        conn.receive_data(PREFACE[i:i + 5])
        assert conn.next_event() is velk.NEED_DATA
    conn.receive_data(frame(SETTINGS, 0, 0))
    assert isinstance(conn.next_event(), velk.Settings)
    bad = velk.H2Connection(velk.SERVER)
    bad.receive_data(b"PRX")
    with pytest.raises(velk.RemoteProtocolError, match="^HTTP/2 protocol error$"):
        bad.next_event()
    goaway = [f for f in split_frames(bad.data_to_send()) if f[0] == GOAWAY]
    assert len(goaway) == 1 and goaway[0][3][4:8] == b"\x00\x00\x00\x01"
    with pytest.raises(velk.RemoteProtocolError, match="^HTTP/2 protocol error$"):
        bad.next_event()
    assert bad.data_to_send() == b""


# --------------------------------------------------------- stream() handles

@pytest.mark.parametrize("sid", [0, -1, 2**31, 2**40])
def test_stream_id_out_of_range(sid):
    with pytest.raises(ValueError, match="^stream_id out of range for this connection$"):
        velk.H2Connection(velk.CLIENT).stream(sid)


def test_stream_handle_basics():
    conn = velk.H2Connection(velk.SERVER)
    for sid in (1, 2**31 - 1):
        s = conn.stream(sid)
        assert s.stream_id == sid and repr(s) == f"Stream(stream_id={sid})"
        assert s.send_window is None and s.pending_bytes is None  # not in the table
    with pytest.raises(TypeError):
        conn.stream("1")


# ------------------------------------------------------------ send_request

def test_send_request_head_on_the_wire():
    c = client()
    s = c.send_request(b"POST", b"/p?q=1", b"ignored",
                       [(b"x-a", b"1"), (b"Host", b"example.org"), (b"x-b", b"2")])
    assert s.stream_id == 1
    assert c.send_request(b"GET", b"/", b"2", [(b"host", b"h")]).stream_id == 3
    (f1, f3) = split_frames(c.data_to_send())
    assert f1[:3] == (HEADERS, END_HEADERS, 1)  # a request head never ends the stream
    assert decode_block(f1[3]) == [(b":method", b"POST"), (b":scheme", b"https"),
                                   (b":authority", b"example.org"), (b":path", b"/p?q=1"),
                                   (b"x-a", b"1"), (b"x-b", b"2")]
    assert f3[2] == 3


@pytest.mark.parametrize("headers, message, exc", [
    ([(b"host", b"a"), (b"host", b"b")], "^conflicting host and :authority headers$",
     velk.LocalProtocolError),
    ([(b"host", b"a"), (b":authority", b"b")], "^conflicting host and :authority headers$",
     velk.LocalProtocolError),
    ([(b"host", b"a"), (b"X-Upper", b"1")], f"^{INVALID_FIELD}$", velk.LocalProtocolError),
    ([(b"host", b"a"), (b"x-tab", b"a\tb")], f"^{INVALID_FIELD}$", velk.LocalProtocolError),
    ([(b"host", b"a"), (b":path", b"/x")], f"^{INVALID_FIELD}$", velk.LocalProtocolError),
    ([(b"host", b"a"), (b"connection", b"close")], f"^{LOCAL_PROTOCOL}$",
     velk.LocalProtocolError),
    ([(b"host", b"a"), (b"te", b"gzip")], f"^{LOCAL_PROTOCOL}$", velk.LocalProtocolError),
])
def test_send_request_rejects(headers, message, exc):
    c = client()
    with pytest.raises(exc, match=message):
        c.send_request(b"GET", b"/", b"2", headers)
    assert c.data_to_send() == b""


# Without host or :authority no ':authority' is written at all (RFC 9113
# §8.3.1), rather than an empty one.
def test_send_request_without_authority_omits_it():
    c = client()
    c.send_request(b"GET", b"/", b"2", [(b"x-a", b"1")])
    (f,) = split_frames(c.data_to_send())
    assert [n for n, _ in decode_block(f[3])] == [b":method", b":scheme", b":path", b"x-a"]


def test_send_request_arguments_and_role():
    c = client()
    c.send_request(b"GET", b"/", b"2", [(b"host", b"a"), (b":authority", b"a"),
                                         (b"te", b"trailers")])
    with pytest.raises(TypeError):
        c.send_request("GET", b"/", b"2", [])
    with pytest.raises(velk.LocalProtocolError, match=f"^{LOCAL_PROTOCOL}$"):
        velk.H2Connection(velk.SERVER).send_request(b"GET", b"/", b"2", [(b"host", b"a")])


# ----------------------------------------------- responses and status codes

@pytest.mark.parametrize("status, exc, message", [
    (1000, ValueError, "^status code out of range$"),
    (-1, ValueError, "^status code out of range$"),
    (600, velk.LocalProtocolError, f"^{LOCAL_PROTOCOL}$"),
    (99, velk.LocalProtocolError, f"^{LOCAL_PROTOCOL}$"),
])
def test_send_response_status_checks(status, exc, message):
    conn = server_with_peer_stream()
    with pytest.raises(exc, match=message):
        conn.stream(1).send_response(status)
    assert conn.data_to_send() == b""


@pytest.mark.parametrize("status, message", [
    (101, "^HTTP/2 and HTTP/3 have no 101 Switching Protocols$"),
    (200, r"^informational status code must be in 100\.\.199$"),
    (99, r"^informational status code must be in 100\.\.199$"),
    (-100, r"^informational status code must be in 100\.\.199$"),
])
def test_send_informational_status_checks(status, message):
    conn = server_with_peer_stream()
    with pytest.raises(ValueError, match=message):
        conn.stream(1).send_informational(status)
    assert conn.data_to_send() == b""


def test_interim_then_final_response_frames():
    conn = server_with_peer_stream()
    s = conn.stream(1)
    s.send_informational(103, [(b"link", b"</a.css>; rel=preload")])
    s.send_response(200, [(b"content-type", b"text/plain")])
    s.send_data(b"hi")
    s.end_message()
    frames = split_frames(conn.data_to_send())
    assert [(f[0], f[1]) for f in frames] == [(HEADERS, END_HEADERS), (HEADERS, END_HEADERS),
                                              (DATA, 0), (DATA, END_STREAM)]
    assert decode_block(frames[0][3]) == [(b":status", b"103"),
                                          (b"link", b"</a.css>; rel=preload")]
    assert decode_block(frames[1][3])[0] == (b":status", b"200")
    with pytest.raises(velk.LocalProtocolError, match=f"^{LOCAL_PROTOCOL}$"):
        s.end_message()
    with pytest.raises(velk.LocalProtocolError, match=f"^{LOCAL_PROTOCOL}$"):
        s.send_data(b"late")


def test_response_with_end_stream_and_headers_keyword():
    conn = server_with_peer_stream()
    conn.stream(1).send_response(204, headers=[(b"x-a", b"b")], end_stream=True)
    (f,) = split_frames(conn.data_to_send())
    assert f[:3] == (HEADERS, END_HEADERS | END_STREAM, 1)
    assert conn.stream(1).send_window is None  # closed both ways: removed


def test_large_header_block_uses_continuation():
    conn = server_with_peer_stream()
    conn.stream(1).send_response(200, [(b"x-big", b"v" * 40000)], end_stream=True)
    frames = split_frames(conn.data_to_send())
    assert [(f[0], f[1]) for f in frames] == [(HEADERS, END_STREAM), (CONTINUATION, 0),
                                              (CONTINUATION, END_HEADERS)]
    assert [len(f[3]) for f in frames[:2]] == [16384, 16384]
    assert decode_block(b"".join(f[3] for f in frames))[1] == (b"x-big", b"v" * 40000)


# ---------------------------------------------------------------- trailers

@pytest.mark.parametrize("trailers, message", [
    ([(b"content-length", b"5")], LOCAL_PROTOCOL),
    ([(b"content-type", b"text/plain")], LOCAL_PROTOCOL),
    ([(b"Content-Type", b"text/plain")], INVALID_FIELD),
    ([(b"x-ok", b"1"), (b"x-bad", b"a\r\nb")], INVALID_FIELD),
])
def test_trailer_checks(trailers, message):
    conn = server_with_peer_stream()
    s = conn.stream(1)
    s.send_response(200)
    conn.data_to_send()
    with pytest.raises(velk.LocalProtocolError, match=f"^{message}$"):
        s.end_message(trailers)
    assert conn.data_to_send() == b""
    s.end_message([(b"x-fine", b"1")])  # the stream is still usable
    (f,) = split_frames(conn.data_to_send())
    assert f[:3] == (HEADERS, END_HEADERS | END_STREAM, 1)


def test_trailers_before_final_response_refused_on_server():
    conn = server_with_peer_stream()
    with pytest.raises(velk.LocalProtocolError, match=f"^{LOCAL_PROTOCOL}$"):
        conn.stream(1).end_message([(b"x-a", b"1")])


# ------------------------------------------------------------------- reset

def test_reset_writes_rst_stream():
    conn = server_with_peer_stream(5)
    conn.stream(5).reset()
    conn.stream(3).reset(2**32 + 2)  # closed (skipped by the peer): still allowed; low 32 bits
    frames = split_frames(conn.data_to_send())
    assert [(f[0], f[2], f[3]) for f in frames] == [
        (RST_STREAM, 5, b"\x00\x00\x00\x08"), (RST_STREAM, 3, b"\x00\x00\x00\x02")]
    assert conn.stream(5).send_window is None
    with pytest.raises(velk.LocalProtocolError):
        conn.stream(5).send_data(b"x")
    # RFC 9113 §5.1: RST_STREAM on an idle stream is refused.
    for idle in (7, 2):
        with pytest.raises(velk.LocalProtocolError, match=f"^{LOCAL_PROTOCOL}$"):
            conn.stream(idle).reset()
    assert conn.data_to_send() == b""


def test_sends_on_a_peer_reset_stream_are_refused():
    conn = velk.H2Connection(velk.SERVER)
    block = hpack.Encoder().encode([(b":method", b"POST"), (b":scheme", b"http"),
                                    (b":authority", b"a"), (b":path", b"/")])
    conn.receive_data(PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, END_HEADERS, 1, block) +
                      frame(RST_STREAM, 0, 1, b"\x00\x00\x00\x08"))
    events = []
    while (ev := conn.next_event()) is not velk.NEED_DATA:
        events.append(ev)
    assert isinstance(events[-1], velk.RstStream) and events[-1].error_code == 8
    conn.data_to_send()
    s = conn.stream(1)
    for send in (lambda: s.send_response(200), lambda: s.send_informational(103),
                 lambda: s.send_data(b"x"), lambda: s.end_message(),
                 lambda: s.end_message([(b"x-a", b"1")])):
        with pytest.raises(velk.LocalProtocolError, match=f"^{LOCAL_PROTOCOL}$"):
            send()
    assert conn.data_to_send() == b""


# ------------------------------------------------------------------- close

@pytest.mark.parametrize("kwargs, goaway", [
    ({}, (1, 0)),
    ({"error_code": 2}, (1, 2)),
    ({"error_code": 2**32 + 11}, (1, 11)),
    ({"last_stream_id": 0}, (0, 0)),
    ({"error_code": 0, "last_stream_id": 2**31 - 1}, (2**31 - 1, 0)),
])
def test_close_writes_one_goaway(kwargs, goaway):
    conn = server_with_peer_stream()
    conn.close(**kwargs)
    (f,) = split_frames(conn.data_to_send())
    assert f[0] == GOAWAY and f[2] == 0 and len(f[3]) == 8
    assert struct.unpack(">II", f[3]) == goaway
    # Nothing else changes: stream 1 can still be answered.
    conn.stream(1).send_response(200, end_stream=True)
    assert split_frames(conn.data_to_send())[0][0] == HEADERS


@pytest.mark.parametrize("last, message", [
    (-1, "^last_stream_id must be a non-negative integer$"),
    (2**31, "^last_stream_id exceeds the 31-bit HTTP/2 limit$"),
    (2**64, "^last_stream_id exceeds the 31-bit HTTP/2 limit$"),
])
def test_close_last_stream_id_limits(last, message):
    conn = velk.H2Connection(velk.CLIENT)
    with pytest.raises(ValueError, match=message):
        conn.close(last_stream_id=last)
    assert conn.data_to_send() == b""


def test_close_positional_and_none():
    conn = velk.H2Connection(velk.CLIENT)
    conn.close(1, None)
    frames = split_frames(conn.data_to_send())
    assert frames[-1][0] == GOAWAY and struct.unpack(">II", frames[-1][3]) == (0, 1)


# ------------------------------------------------ pending sends and windows

def test_send_window_getters_and_parking():
    c = client()
    s = c.send_request(b"POST", b"/", b"2", [(b"host", b"h")])
    assert c.send_window == 65535 and s.send_window == 65535 and s.pending_bytes == 0
    assert not c.has_pending_send()
    s.send_data(b"x" * 100000)
    sizes = [len(f[3]) for f in split_frames(c.data_to_send()) if f[0] == DATA]
    assert sizes == [16384, 16384, 16384, 16383]
    assert s.pending_bytes == 100000 - 65535 and c.has_pending_send()
    assert c.send_window == 0 and s.send_window == 0
    s.end_message()
    assert c.has_pending_send()
    s.reset()
    assert not c.has_pending_send()


def test_empty_end_stream_not_blocked_by_windows():
    c = client()
    s = c.send_request(b"POST", b"/", b"2", [(b"host", b"h")])
    s.send_data(b"x" * 65535)
    c.data_to_send()
    assert c.send_window == 0
    s.end_message()
    (f,) = split_frames(c.data_to_send())
    assert f[:4] == (DATA, END_STREAM, 1, b"")


# --------------------------------------------------- wrong connection type

@pytest.mark.parametrize("name", ["close", "has_pending_send", "initiate_connection",
                                  "initiate_upgrade_connection", "stream", "send_window"])
def test_h2_only_surface_unreachable_from_h1(name):
    # The HTTP/2-only methods live on H2Connection alone, so an H1Connection
    # (and thus a Stream over one) cannot be reached: the descriptor refuses it.
    h1 = velk.H1Connection(velk.SERVER)
    assert not hasattr(h1, name)
    attr = velk.H2Connection.__dict__[name]
    with pytest.raises(TypeError, match="doesn't apply to a 'velk.H1Connection' object"):
        if hasattr(attr, "__get__") and not callable(attr):
            attr.__get__(h1)
        else:
            attr(h1, b"GET", b"/", []) if name == "initiate_upgrade_connection" else attr(h1)
    with pytest.raises(TypeError):
        velk.Stream(h1, 1)


# ------------------------------------------------------------- h2c upgrade

MCS_100 = b64(setting(3, 100))
CURL_HEADERS = [
    (b"Host", b"127.0.0.1:8080"), (b"User-Agent", b"curl/7.88.1"), (b"Accept", b"*/*"),
    (b"Connection", b"Upgrade, HTTP2-Settings"), (b"Upgrade", b"h2c"),
    (b"HTTP2-Settings", b"AAMAAABkAAQCAAAAAAIAAAAA"), (b"X-Mixed-Case", b"Value"),
]


def test_upgrade_curl_style_request_accepted():
    assert MCS_100 == b"AAMAAABk"
    conn = velk.H2Connection(velk.SERVER)
    s1 = conn.initiate_upgrade_connection(b"GET", b"/path?x=y", CURL_HEADERS,
                                          b"AAMAAABkAAQCAAAAAAIAAAAA")
    assert s1.stream_id == 1 and type(s1) is velk.Stream
    ev = conn.next_event()
    assert isinstance(ev, velk.Request)
    assert (ev.stream_id, ev.end_stream, ev.http_version) == (1, True, b"2")
    assert (ev.method, ev.target, ev.path, ev.query) == (b"GET", b"/path?x=y", b"/path", b"x=y")
    assert ev.headers == [(b"user-agent", b"curl/7.88.1"), (b"accept", b"*/*"),
                          (b"x-mixed-case", b"Value"), (b"host", b"127.0.0.1:8080")]
    assert conn.next_event() is velk.NEED_DATA  # no EndOfMessage for stream 1
    # The client's settings apply: INITIAL_WINDOW_SIZE 0x02000000, ENABLE_PUSH 0.
    assert s1.send_window == 0x02000000
    # Stream 1 is answered like any other request; the client preface follows.
    conn.receive_data(PREFACE + frame(SETTINGS, 0, 0))
    assert isinstance(conn.next_event(), velk.Settings)
    s1.send_response(200, [(b"content-type", b"text/plain")])
    s1.send_data(b"ok")
    s1.end_message()
    frames = split_frames(conn.data_to_send())
    assert [(f[0], f[2]) for f in frames if f[0] in (HEADERS, DATA)] == \
        [(HEADERS, 1), (DATA, 1), (DATA, 1)]


def test_upgrade_keywords_and_optional_settings():
    conn = velk.H2Connection(velk.SERVER)
    s1 = conn.initiate_upgrade_connection(method=b"OPTIONS", target=b"*",
                                          headers=[(b"host", b"h")])
    ev = conn.next_event()
    assert s1.stream_id == 1 and ev.method == b"OPTIONS" and ev.target == b"*"
    conn = velk.H2Connection(velk.SERVER)
    conn.initiate_upgrade_connection(b"GET", b"/", [], settings_header=b"")
    ev = conn.next_event()
    assert ev.headers == []  # no authority: neither :authority nor host
    conn = velk.H2Connection(velk.SERVER)
    conn.initiate_upgrade_connection(b"GET", b"/", [(b"content-length", b"0")], None)
    assert isinstance(conn.next_event(), velk.Request)


@pytest.mark.parametrize("header, exc, message", [
    (MCS_100 + b"=", ValueError, "^settings_header is not valid base64url$"),
    (b"AAMA+ABk", ValueError, "^settings_header is not valid base64url$"),
    (b"AAMA/ABk", ValueError, "^settings_header is not valid base64url$"),
    (b"AAMAA", ValueError, "^settings_header is not valid base64url$"),  # length 1 mod 4
    (b"AB", ValueError, "^settings_header is not valid base64url$"),  # leftover bits
    (b"A" * 344, ValueError, "^settings_header is too large$"),  # 258 bytes
    (b64(setting(2, 2)), velk.LocalProtocolError, f"^{BAD_SETTINGS}$"),
    (b64(setting(5, 16383)), velk.LocalProtocolError, f"^{BAD_SETTINGS}$"),
    (b64(setting(4, 2**31)), velk.LocalProtocolError, f"^{BAD_SETTINGS}$"),
    (b64(b"\x00\x03\x00\x00\x00"), velk.LocalProtocolError, f"^{BAD_SETTINGS}$"),
])
def test_upgrade_settings_header_errors(header, exc, message):
    conn = velk.H2Connection(velk.SERVER)
    with pytest.raises(exc, match=message):
        conn.initiate_upgrade_connection(b"GET", b"/", [(b"host", b"h")], header)
    # The connection stays fresh: a valid upgrade still works.
    conn.initiate_upgrade_connection(b"GET", b"/", [(b"host", b"h")], MCS_100)
    assert conn.next_event().stream_id == 1


def test_upgrade_settings_header_size_boundary():
    conn = velk.H2Connection(velk.SERVER)
    conn.initiate_upgrade_connection(b"GET", b"/", [], b64(setting(0x99, 1) * 42)[:340])


@pytest.mark.parametrize("method, target, headers, exc, message", [
    (b"GET", b"/", [(b"content-length", b"5")], velk.LocalProtocolError, f"^{BAD_UPGRADE}$"),
    (b"GET", b"/", [(b"host", b"a"), (b":authority", b"b")], velk.LocalProtocolError,
     "^conflicting host and :authority headers$"),
    (b"GET", b"/", [(b"Host", b"a"), (b"HOST", b"b")], velk.LocalProtocolError,
     "^conflicting host and :authority headers$"),
    (b"GET", b"/", [(b"transfer-encoding", b"chunked")], velk.LocalProtocolError,
     f"^{BAD_UPGRADE}$"),
    (b"GET", b"/", [(b"te", b"gzip")], velk.LocalProtocolError, f"^{BAD_UPGRADE}$"),
    (b"GET", b"", [], velk.LocalProtocolError, f"^{BAD_UPGRADE}$"),
    (b"G ET", b"/", [], velk.LocalProtocolError, f"^{BAD_UPGRADE}$"),
    (b"GET", b"/", [(b"x-bad", b"a\x00b")], velk.LocalProtocolError, f"^{BAD_UPGRADE}$"),
    ("GET", b"/", [], TypeError, None),
    (b"GET", "/", [], TypeError, None),
    (b"GET", b"/", [("x", "y")], TypeError, None),
])
def test_upgrade_request_errors(method, target, headers, exc, message):
    conn = velk.H2Connection(velk.SERVER)
    with pytest.raises(exc, match=message):
        conn.initiate_upgrade_connection(method, target, headers)
    assert conn.data_to_send() == b""
    assert conn.next_event() is velk.NEED_DATA  # nothing was queued


def test_upgrade_after_start_and_on_client():
    conn = server_with_peer_stream(1)
    with pytest.raises(RuntimeError, match="^the connection has already started; initiate the "
                                           "upgrade before feeding any bytes$"):
        conn.initiate_upgrade_connection(b"GET", b"/", [])
    conn = velk.H2Connection(velk.SERVER)
    conn.initiate_upgrade_connection(b"GET", b"/", [])
    with pytest.raises(RuntimeError, match="^the connection has already started"):
        conn.initiate_upgrade_connection(b"GET", b"/", [])
    with pytest.raises(RuntimeError, match=r"^initiate_upgrade_connection\(\) is only valid on a "
                                           r"server connection$"):
        velk.H2Connection(velk.CLIENT).initiate_upgrade_connection(b"GET", b"/", [])


def test_upgraded_stream_is_a_half_closed_peer_stream():
    conn = velk.H2Connection(velk.SERVER)
    conn.initiate_upgrade_connection(b"GET", b"/", [(b"host", b"h")])
    conn.next_event()
    # Stream 1 is half-closed (remote): DATA on it is STREAM_CLOSED.
    conn.receive_data(PREFACE + frame(SETTINGS, 0, 0) + frame(DATA, END_STREAM, 1, b"x"))
    assert isinstance(conn.next_event(), velk.Settings)
    ev = conn.next_event()
    assert isinstance(ev, velk.RstStream) and (ev.stream_id, ev.error_code) == (1, 5)
    # The peer's next stream is 3; 1 is used up and 2 is not the peer's.
    block = hpack.Encoder().encode([(b":method", b"GET"), (b":scheme", b"http"),
                                    (b":path", b"/three")])
    conn.receive_data(frame(HEADERS, END_STREAM | END_HEADERS, 3, block))
    ev = conn.next_event()
    assert isinstance(ev, velk.Request) and ev.stream_id == 3
    assert isinstance(conn.next_event(), velk.EndOfMessage)
    conn.receive_data(frame(HEADERS, END_STREAM | END_HEADERS, 2, block))
    with pytest.raises(velk.RemoteProtocolError, match="^HTTP/2 protocol error$"):
        conn.next_event()


def test_upgrade_takes_the_h1_header_block_as_is():
    h1 = velk.H1Connection(velk.SERVER)
    h1.receive_data(b"GET /x HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                    b"Upgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\nAccept: */*\r\n\r\n")
    req = h1.next_event()
    assert isinstance(req.headers, velk.HeaderBlock)
    conn = velk.H2Connection(velk.SERVER)
    conn.initiate_upgrade_connection(req.method, req.target, req.headers, b"AAMAAABk")
    ev = conn.next_event()
    assert ev.headers == [(b"accept", b"*/*"), (b"host", b"a")] and ev.target == b"/x"


# ------------------------------------------------------ inputs and lifetime

def test_stream_handle_keeps_connection_alive():
    conn = velk.H2Connection(velk.CLIENT)
    s = conn.send_request(b"GET", b"/", b"2", ((b"host", b"a"),))
    del conn
    s.send_data(b"x")
    assert s.send_window == 65534 and s.pending_bytes == 0


@pytest.mark.parametrize("data", [bytearray(b"x"), memoryview(b"x"), "x"])
def test_send_data_takes_bytes_only(data):
    s = client().send_request(b"GET", b"/", b"2", [(b"host", b"a")])
    with pytest.raises(TypeError):
        s.send_data(data)
    assert s.pending_bytes == 0


def test_receive_data_accepts_buffers_and_bounds_input():
    conn = velk.H2Connection(velk.SERVER)
    conn.receive_data(bytearray(PREFACE[:10]))
    conn.receive_data(memoryview(PREFACE[10:]))
    conn.receive_data(b"")
    assert conn.next_event() is velk.NEED_DATA
    conn.data_to_send()
    with pytest.raises(velk.RemoteProtocolError, match="^message exceeded configured size limit$"):
        conn.receive_data(b"\0" * (8 * 1024 * 1024 + 1))
    (f,) = split_frames(conn.data_to_send())
    assert f[0] == GOAWAY and f[3][4:] == b"\x00\x00\x00\x0b"  # ENHANCE_YOUR_CALM
    with pytest.raises(velk.RemoteProtocolError, match="^message exceeded configured size limit$"):
        conn.next_event()


def test_lifetime_stream_cap_velk_to_velk():
    # After 4096 peer streams the server announces GOAWAY (NO_ERROR) naming the
    # last stream it serves, serves that one and refuses the later ones; the
    # client opens no stream after the GOAWAY (RFC 9113 §6.8).
    c, s = velk.H2Connection(velk.CLIENT), velk.H2Connection(velk.SERVER)
    client_events = []
    for _ in range(41):
        for _ in range(100):
            c.send_request(b"GET", b"/", b"2", [(b"host", b"h")]).end_message()
        s.receive_data(c.data_to_send())
        while (ev := s.next_event()) is not velk.NEED_DATA:
            if isinstance(ev, velk.EndOfMessage):
                s.stream(ev.stream_id).send_response(204, end_stream=True)
        c.receive_data(s.data_to_send())
        while (ev := c.next_event()) is not velk.NEED_DATA:
            if isinstance(ev, velk.Response):
                assert ev.stream_id <= 2 * 4096 - 1
            elif not isinstance(ev, (velk.EndOfMessage, velk.Settings)):
                client_events.append(ev)
    last = 2 * 4096 - 1
    assert isinstance(client_events[0], velk.GoAway)
    assert (client_events[0].last_stream_id, client_events[0].error_code) == (last, 0)
    refused = client_events[1:]
    assert [(e.stream_id, e.error_code) for e in refused] == \
        [(sid, 7) for sid in range(last + 2, 8200, 2)]
    with pytest.raises(velk.LocalProtocolError, match=f"^{LOCAL_PROTOCOL}$"):
        c.send_request(b"GET", b"/", b"2", [(b"host", b"h")])


def test_data_in_flight_after_local_reset_is_discarded():
    conn = velk.H2Connection(velk.SERVER)
    block = hpack.Encoder().encode([(b":method", b"POST"), (b":scheme", b"http"),
                                    (b":authority", b"a"), (b":path", b"/")])
    conn.receive_data(PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, END_HEADERS, 1, block))
    while conn.next_event() is not velk.NEED_DATA:
        pass
    conn.stream(1).reset()
    conn.data_to_send()
    # The peer sent these before it saw the RST_STREAM.
    conn.receive_data(frame(DATA, 0, 1, b"x" * 100) + frame(DATA, END_STREAM, 1, b"y" * 100))
    # RFC 9113 §5.1: nothing is written back for frames on a stream this
    # endpoint reset; the caller still hears of each as RstStream(STREAM_CLOSED).
    events = []
    while (ev := conn.next_event()) is not velk.NEED_DATA:
        events.append(ev)
    assert all(isinstance(ev, velk.RstStream) and ev.error_code == 5 for ev in events)
    assert [f for f in split_frames(conn.data_to_send()) if f[0] == RST_STREAM] == []
