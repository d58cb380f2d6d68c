"""Event objects: members, interning, repr, equality, GC."""

import gc
import struct

import pytest

import velk
from conftest import parse_request, parse_response


def test_request_members_and_path_query():
    ev = parse_request(b"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n")
    assert isinstance(ev, velk.Request)
    assert (ev.method, ev.target, ev.path, ev.query) == (b"GET", b"/a?b=1", b"/a", b"b=1")
    assert ev.protocol is None and ev.http_version == b"1.1"
    assert ev.stream_id == 0 and ev.expect_continue is False and ev.end_stream is True
    for name in ("method", "end_stream", "expect_continue", "stream_id"):
        with pytest.raises(AttributeError):
            setattr(ev, name, None)
    with pytest.raises(AttributeError):
        del ev.end_stream


@pytest.mark.parametrize(
    "target, path, query",
    [(b"/a?", b"/a", b""), (b"/a", b"/a", b""), (b"/?x?y", b"/", b"x?y"), (b"*", b"*", b"")],
)
def test_path_query_split(target, path, query):
    method = b"OPTIONS" if target == b"*" else b"GET"
    ev = parse_request(method + b" " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    assert (ev.path, ev.query) == (path, query)
    if b"?" not in target:
        assert ev.path is ev.target
    if query == b"":
        a = parse_request(b"GET /z HTTP/1.1\r\nHost: x\r\n\r\n")
        assert ev.query is a.query  # the shared empty bytes object


def test_interned_members_are_shared():
    a = parse_request(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    b = parse_request(b"GET /other HTTP/1.0\r\nHost: y\r\n\r\n")
    assert a.method is b.method
    c = parse_request(b"get / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert c.method == b"get" and c.method is not a.method
    d = parse_request(b"GET / HTTP/1.1\r\nHost: z\r\n\r\n")
    assert a.http_version is d.http_version


def test_response_reason_interning():
    ok1 = parse_response(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    ok2 = parse_response(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    assert ok1.reason is ok2.reason and ok1.status_code == 200
    okay = parse_response(b"HTTP/1.1 200 Okay\r\nContent-Length: 0\r\n\r\n")
    assert okay.reason == b"Okay"
    empty = parse_response(b"HTTP/1.1 204\r\n\r\n")
    assert empty.reason == b""


def test_repr():
    ev = parse_request(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert repr(ev) == "Request(method=b'GET', target=b'/', http_version=b'1.1', headers=[(b'Host', b'x')])"
    resp = parse_response(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
    assert repr(resp) == ("Response(status_code=200, reason=b'OK', http_version=b'1.1', "
                          "headers=[(b'Content-Length', b'2')])")


def test_data_and_end_of_message_repr():
    conn = velk.H1Connection(velk.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi")
    conn.next_event()
    data = conn.next_event()
    assert repr(data) == "Data(data=b'hi')"
    eom = conn.next_event()
    assert repr(eom) == "EndOfMessage(trailers=[])" and eom.trailers == []


def test_equality_rules():
    a = parse_request(b"GET /p?q HTTP/1.1\r\nHost: x\r\n\r\n")
    b = parse_request(b"GET /p?q HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n")
    assert a != b  # headers differ
    c = parse_request(b"GET /p?q HTTP/1.1\r\nHost: x\r\n\r\n")
    assert a == c and not (a != c)
    resp = parse_response(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    assert (a == resp) is False and (a != resp) is True
    assert (a == object()) is False
    with pytest.raises(TypeError):
        a < c
    with pytest.raises(TypeError):
        hash(a)


def test_eager_headers_list():
    ev = parse_request(b"GET / HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nX-A: b\r\n\r\n", eager=True)
    assert ev.headers == [(b"Host", b"x"), (b"Accept", b"*/*"), (b"X-A", b"b")]
    assert type(ev.headers) is list
    other = parse_request(b"GET / HTTP/1.1\r\nHost: y\r\nAccept: */*\r\n\r\n", eager=True)
    assert ev.headers[1][0] is other.headers[1][0] and ev.headers[1][1] is other.headers[1][1]
    lazy = parse_request(b"GET / HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nX-A: b\r\n\r\n")
    assert lazy == ev


def test_events_take_part_in_gc():
    ev = parse_request(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert gc.is_tracked(ev)
    refs = gc.get_referents(ev)
    assert ev.method in refs and ev.headers in refs


# ---- HTTP/2 events, fed to a server as raw frames ----------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS = 0x1, 0x4
GET = [(b":method", b"GET"), (b":scheme", b"http"), (b":authority", b"a"), (b":path", b"/x")]


def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", sid) + payload


def headers(sid, fields, flags=END_HEADERS):
    # HPACK literals without indexing, no Huffman: 0x00, name, value.
    block = b"".join(b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v for n, v in fields)
    return frame(HEADERS, flags, sid, block)


def h2_events(*frames):
    """Every event a fresh server yields after the client preface, SETTINGS and `frames`."""
    conn = velk.H2Connection(velk.SERVER)
    conn.receive_data(PREFACE + frame(SETTINGS, 0, 0) + b"".join(frames))
    out = []
    while (ev := conn.next_event()) is not velk.NEED_DATA:
        out.append(ev)
    return out[1:]  # the peer's empty SETTINGS first


def h2_event(*frames):
    (ev,) = [e for e in h2_events(*frames) if not isinstance(e, velk.Request)]
    return ev


def ping(data, flags=0):
    return frame(PING, flags, 0, data)


def goaway(last, code, debug=b""):
    return frame(GOAWAY, 0, 0, struct.pack(">II", last, code) + debug)


def rst(sid, code):
    return headers(sid, GET) + frame(RST_STREAM, 0, sid, struct.pack(">I", code))


def window(sid, inc):
    return (headers(sid, GET) if sid else b"") + frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", inc))


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", i, v) for i, v in pairs))


def request(sid, fields=GET, flags=END_HEADERS):
    (ev,) = [e for e in h2_events(headers(sid, fields, flags)) if isinstance(e, velk.Request)]
    return ev


CONNECT_WS = [(b":method", b"CONNECT"), (b":protocol", b"websocket"), (b":scheme", b"http"),
              (b":authority", b"a"), (b":path", b"/x")]
CONNECT_CHAT = [CONNECT_WS[0], (b":protocol", b"chat")] + CONNECT_WS[2:]


@pytest.mark.parametrize("frames, text", [
    ((ping(b"12345678"),), "Ping(ack=False, data=b'12345678')"),
    ((ping(b"abcdefgh", flags=1),), "Ping(ack=True, data=b'abcdefgh')"),
    ((settings((4, 1000), (3, 7)),), "Settings(params=[(4, 1000), (3, 7)])"),
    ((settings(),), "Settings(params=[])"),
    ((window(0, 99),), "WindowUpdate(stream_id=0, increment=99)"),
    ((window(1, 5),), "WindowUpdate(stream_id=1, increment=5)"),
    ((rst(1, 8),), "RstStream(stream_id=1, error_code=8)"),
    ((goaway(1, 2, b"dbg"),), "GoAway(last_stream_id=1, error_code=2, debug=b'dbg')"),
    ((goaway(0, 0),), "GoAway(last_stream_id=0, error_code=0, debug=b'')"),
])
def test_h2_control_event_repr(frames, text):
    assert repr(h2_event(*frames)) == text


def test_h2_request_repr_leaves_out_protocol_and_stream():
    ev = request(3, CONNECT_WS, END_HEADERS | END_STREAM)
    assert ev.protocol == b"websocket" and ev.stream_id == 3
    assert repr(ev) == ("Request(method=b'CONNECT', target=b'/x', http_version=b'2', "
                        "headers=[(b'host', b'a')])")


# Pairs of events and whether they compare equal: each compared member
# differing alone makes them unequal; members outside the comparison
# (stream ids, end_stream) do not.
@pytest.mark.parametrize("a, b, equal", [
    (lambda: h2_event(ping(b"12345678")), lambda: h2_event(ping(b"12345678")), True),
    (lambda: h2_event(ping(b"12345678")), lambda: h2_event(ping(b"12345678", 1)), False),
    (lambda: h2_event(ping(b"12345678")), lambda: h2_event(ping(b"12345679")), False),
    (lambda: h2_event(settings((4, 9))), lambda: h2_event(settings((4, 9))), True),
    (lambda: h2_event(settings((4, 9))), lambda: h2_event(settings((4, 8))), False),
    (lambda: h2_event(window(1, 5)), lambda: h2_event(window(1, 5)), True),
    (lambda: h2_event(window(1, 5)), lambda: h2_event(window(3, 5)), False),
    (lambda: h2_event(window(1, 5)), lambda: h2_event(window(1, 6)), False),
    (lambda: h2_event(rst(1, 8)), lambda: h2_event(rst(1, 8)), True),
    (lambda: h2_event(rst(1, 8)), lambda: h2_event(rst(3, 8)), False),
    (lambda: h2_event(rst(1, 8)), lambda: h2_event(rst(1, 2)), False),
    (lambda: h2_event(goaway(1, 2, b"d")), lambda: h2_event(goaway(1, 2, b"d")), True),
    (lambda: h2_event(goaway(1, 2, b"d")), lambda: h2_event(goaway(3, 2, b"d")), False),
    (lambda: h2_event(goaway(1, 2, b"d")), lambda: h2_event(goaway(1, 0, b"d")), False),
    (lambda: h2_event(goaway(1, 2, b"d")), lambda: h2_event(goaway(1, 2, b"e")), False),
    (lambda: request(1), lambda: request(3, GET, END_HEADERS | END_STREAM), True),
    (lambda: request(1, CONNECT_WS), lambda: request(1, CONNECT_WS), True),
    (lambda: request(1, CONNECT_WS), lambda: request(1, CONNECT_CHAT), False),
    (lambda: h2_events(headers(1, GET), frame(DATA, 0, 1, b"hi"))[1],
     lambda: parse_data(b"hi"), True),
    (lambda: h2_events(headers(1, GET), frame(DATA, 0, 1, b"hi"))[1],
     lambda: parse_data(b"ho"), False),
])
def test_h2_event_equality(a, b, equal):
    x, y = a(), b()
    assert type(x) is type(y)
    assert (x == y) is equal and (y == x) is equal and (x != y) is not equal


def parse_data(body):
    conn = velk.H1Connection(velk.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n" + body)
    conn.next_event()
    return conn.next_event()


OWNED = {
    velk.Request: ("method", "target", "path", "query", "protocol", "http_version", "headers"),
    velk.Response: ("status_code", "reason", "http_version", "headers"),
    velk.Data: ("data",),
    velk.EndOfMessage: ("trailers",),
    velk.RstStream: ("stream_id", "error_code"),
    velk.GoAway: ("last_stream_id", "error_code", "debug"),
    velk.Settings: ("params",),
    velk.Ping: ("ack", "data"),
    velk.WindowUpdate: ("stream_id", "increment"),
}


def test_h2_events_report_their_object_members_to_gc():
    evs = h2_events(settings((4, 9)), ping(b"12345678"), window(0, 7),
                    headers(1, CONNECT_WS), frame(DATA, 0, 1, b"hi"),
                    headers(1, [(b"x-t", b"1")], END_HEADERS | END_STREAM),
                    rst(3, 8), goaway(3, 0, b"d"))
    evs.append(parse_response(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))
    assert {type(e) for e in evs} == set(OWNED)
    for ev in evs:
        assert gc.is_tracked(ev)
        refs = gc.get_referents(ev)
        assert type(ev) in refs
        for name in OWNED[type(ev)]:
            assert any(r is getattr(ev, name) for r in refs), (ev, name)
