"""Event objects: members, interning, repr, equality, GC."""

import gc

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
