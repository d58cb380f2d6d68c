"""H1Connection methods: events, errors, the message cycle, the serializer,
argument conversion and the zero-copy retained-input path."""

import pytest

import velk

RECV = velk.RemoteProtocolError
SEND = velk.LocalProtocolError
INVALID_FIELD = ("invalid field: a header/method/target/version/reason was malformed "
                 "or contained CR/LF/control bytes")
CYCLE = "cannot start the next cycle before the current message is complete"


def server():
    return velk.H1Connection(velk.SERVER)


def client(method=b"GET"):
    c = velk.H1Connection(velk.CLIENT)
    c.send_request(method, b"/", b"1.1", [(b"Host", b"x")])
    c.end_message()
    c.data_to_send()
    return c


def drain(conn):
    out = []
    while True:
        ev = conn.next_event()
        out.append(ev)
        if ev is velk.NEED_DATA or ev is velk.CONNECTION_CLOSED:
            return out


# ---------------------------------------------------------------- receiving

def test_request_members():
    c = server()
    c.receive_data(b"GET /a?b=1 HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n")
    ev = c.next_event()
    assert isinstance(ev, velk.Request)
    assert (ev.method, ev.target, ev.path, ev.query) == (b"GET", b"/a?b=1", b"/a", b"b=1")
    assert ev.http_version == b"1.1" and ev.protocol is None and ev.stream_id == 0
    assert ev.end_stream is True and ev.expect_continue is False
    assert ev.headers == [(b"Host", b"x"), (b"Accept", b"*/*")]
    assert repr(ev) == ("Request(method=b'GET', target=b'/a?b=1', http_version=b'1.1', "
                        "headers=[(b'Host', b'x'), (b'Accept', b'*/*')])")
    assert c.next_event() is velk.NEED_DATA


def test_eager_headers_are_a_list():
    c = server()
    c.receive_data(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    ev = c._next_event_eager_for_benchmark()
    assert type(ev.headers) is list and ev.headers == [(b"Host", b"x")]


def test_body_in_two_receives():
    c = server()
    c.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe")
    req = c.next_event()
    assert req.end_stream is False
    ev = c.next_event()
    assert isinstance(ev, velk.Data) and ev.data == b"he"
    c.receive_data(b"llo")
    ev = c.next_event()
    assert isinstance(ev, velk.Data) and ev.data == b"llo"
    eom = c.next_event()
    assert isinstance(eom, velk.EndOfMessage) and eom.trailers == []
    assert c.next_event() is velk.NEED_DATA


def test_chunked_body_with_extension_and_trailers():
    c = server()
    c.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n")
    evs = drain(c)
    assert [type(e) for e in evs] == [velk.Request, velk.Data, velk.EndOfMessage, type(velk.NEED_DATA)]
    assert evs[1].data == b"hello"
    assert evs[2].trailers == [(b"X-T", b"1")]


def test_receive_event_returns_first_event():
    c = server()
    ev = c.receive_event(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert isinstance(ev, velk.Request)
    assert c.receive_event(b"") is velk.NEED_DATA


@pytest.mark.parametrize("raw, message", [
    (b"GET / HTTP/1.1\r\n\r\n", "malformed header field"),
    (b"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "malformed header field"),
    (b"GET /  HTTP/1.1\r\nHost: x\r\n\r\n", "malformed request/status line"),
    (b"GET / HTTP/1.1\nHost: x\n\n", "malformed request/status line"),
    (b"GET / HTTP/1.1\r\nHost : x\r\n\r\n", "malformed header field"),
    (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n",
     "ambiguous or conflicting message framing"),
    (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
     "ambiguous or conflicting message framing"),
    (b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
     "ambiguous or conflicting message framing"),
    (b"GET /" + b"a" * 16400 + b" HTTP/1.1\r\n", "message exceeded configured size limit"),
])
def test_receive_errors_are_sticky(raw, message):
    c = server()
    c.receive_data(raw)
    for _ in range(2):
        with pytest.raises(RECV) as info:
            c.next_event()
        assert str(info.value) == message
    with pytest.raises(RECV, match=message):
        c.receive_data(b"more")


@pytest.mark.parametrize("body", [
    b"00000000000000005\r\nhello\r\n",  # 17 hexadecimal digits
    b"5\r\nhello\n0\r\n\r\n",  # bare LF after the data
    b"5 \r\nhello\r\n",  # whitespace after the size
])
def test_chunk_errors(body):
    c = server()
    c.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
    c.next_event()
    with pytest.raises(RECV, match="malformed chunked encoding"):
        drain(c)


def test_forbidden_trailer():
    c = server()
    c.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"0\r\nContent-Length: 1\r\n\r\n")
    c.next_event()
    with pytest.raises(RECV, match="malformed header field"):
        c.next_event()


def test_end_of_input_cases():
    c = server()
    c.receive_data(b"")
    assert c.next_event() is velk.CONNECTION_CLOSED
    with pytest.raises(RECV, match="unexpected end of data"):
        c.receive_data(b"x")
    # Not sticky: the connection still reports its close.
    assert c.next_event() is velk.CONNECTION_CLOSED

    c = server()
    c.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe")
    c.receive_data(b"")
    assert isinstance(c.next_event(), velk.Request)
    assert c.next_event().data == b"he"
    for _ in range(2):
        with pytest.raises(RECV, match="unexpected end of data"):
            c.next_event()


def test_close_delimited_response():
    c = client()
    c.receive_data(b"HTTP/1.1 200 OK\r\n\r\nab")
    assert isinstance(c.next_event(), velk.Response)
    assert c.should_close() is True
    assert c.next_event().data == b"ab"
    assert c.next_event() is velk.NEED_DATA
    c.receive_data(b"cd")
    assert c.next_event().data == b"cd"
    c.receive_data(b"")
    assert isinstance(c.next_event(), velk.EndOfMessage)


def test_response_members_and_interim():
    c = client()
    c.receive_data(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    interim = c.next_event()
    assert (interim.status_code, interim.reason, interim.http_version) == (100, b"Continue", b"1.1")
    final = c.next_event()
    assert final.status_code == 200 and final.reason == b"OK"
    assert isinstance(c.next_event(), velk.EndOfMessage)


def test_response_to_head_has_no_body():
    c = client(b"HEAD")
    c.receive_data(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")
    evs = drain(c)
    assert [type(e) for e in evs[:2]] == [velk.Response, velk.EndOfMessage]


# ---------------------------------------------------------------- the cycle

def test_start_next_cycle_and_pipelining():
    c = server()
    c.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz"
                   b"GET /2 HTTP/1.1\r\nHost: x\r\n\r\n")
    c.next_event()
    with pytest.raises(SEND, match=CYCLE):
        c.start_next_cycle()
    assert c.next_event().data == b"z"
    assert isinstance(c.next_event(), velk.EndOfMessage)
    assert c.next_event() is velk.NEED_DATA
    c.receive_data(b"")
    assert c.next_event() is velk.NEED_DATA
    c.start_next_cycle()
    assert c.next_event().target == b"/2"
    c.start_next_cycle()
    assert c.next_event() is velk.CONNECTION_CLOSED


def test_half_head_after_cycle():
    c = server()
    c.receive_data(b"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /")
    c.next_event()
    c.receive_data(b"")
    c.start_next_cycle()
    with pytest.raises(RECV, match="unexpected end of data"):
        c.next_event()


def test_should_close_and_upgrade():
    c = server()
    c.receive_data(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    c.next_event()
    assert c.should_close() is True and c.upgrade() is None
    c.start_next_cycle()
    assert c.should_close() is False

    c = server()
    c.receive_data(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
    c.next_event()
    assert c.upgrade() == b"websocket"
    c.start_next_cycle()
    assert c.upgrade() is None

    c = server()
    c.receive_data(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n")
    c.next_event()
    assert c.upgrade() is None


def test_trailing_data_after_upgrade_and_connect():
    c = client()
    c.receive_data(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: ws\r\n\r\n\x81\x05hello")
    assert drain(c)[0].status_code == 101
    assert c.trailing_data() == b"\x81\x05hello"
    assert c.trailing_data() == b""

    s = server()
    tunnel = b"\x16\x03\x01" + b"t" * 2000
    # A large first receive keeps only the head; the rest is retained.
    s.receive_data(b"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n" + tunnel)
    assert s.next_event().method == b"CONNECT"
    s.send_response(200)
    assert s.data_to_send() == b"HTTP/1.1 200 OK\r\n\r\n"
    assert s.trailing_data() == tunnel
    assert s.trailing_data() == b""


# ---------------------------------------------------------------- retention

HEAD_4096 = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n"


def test_zero_copy_body_is_the_callers_object():
    c = server()
    c.receive_data(HEAD_4096)
    c.next_event()
    body = bytes(range(256)) * 16
    c.receive_data(body)
    ev = c.next_event()
    assert ev.data is body


def test_small_body_is_copied():
    c = server()
    c.receive_data(HEAD_4096)
    c.next_event()
    body = b"y" * 100
    c.receive_data(body)
    ev = c.next_event()
    assert ev.data == body and ev.data is not body


def test_retention_needs_exact_bytes():
    class B(bytes):
        pass

    c = server()
    c.receive_data(HEAD_4096)
    c.next_event()
    body = B(b"q" * 4096)
    c.receive_data(body)
    ev = c.next_event()
    assert ev.data == body and ev.data is not body
    c2 = server()
    c2.receive_data(bytearray(HEAD_4096))
    assert isinstance(c2.next_event(), velk.Request)


def test_body_then_pipelined_request_from_one_object():
    c = server()
    c.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n")
    c.next_event()
    c.receive_data(b"p" * 600 + b"GET /n HTTP/1.1\r\nHost: x\r\n\r\n")
    assert c.next_event().data == b"p" * 600
    assert isinstance(c.next_event(), velk.EndOfMessage)
    c.start_next_cycle()
    assert c.next_event().target == b"/n"


def test_oversized_receive_fails_copied_or_retained():
    big = b"a" * (8388608 + 1)
    c = server()
    with pytest.raises(RECV, match="message exceeded configured size limit"):
        c.receive_data(big)
    c = server()
    c.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n")
    c.next_event()
    with pytest.raises(RECV, match="message exceeded configured size limit"):
        c.receive_data(big)
    with pytest.raises(RECV, match="message exceeded configured size limit"):
        c.next_event()


# ---------------------------------------------------------------- sending

def test_send_request_bytes_and_no_body():
    c = velk.H1Connection(velk.CLIENT)
    assert c.data_to_send() == b""
    c.send_request(b"GET", b"/", b"HTTP/1.1", [(b"Host", b"x")])
    assert c.data_to_send() == b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
    assert c.data_to_send() == b""
    with pytest.raises(SEND, match="cannot send body data now"):
        c.send_data(b"x")
    with pytest.raises(SEND, match="a message is already in progress"):
        c.send_request(b"GET", b"/", b"1.1", [(b"Host", b"x")])
    c.end_message()
    with pytest.raises(SEND, match="no message is in progress to end"):
        c.end_message()


@pytest.mark.parametrize("version", [b"2.0", b"HTTP/2", b"1.10", b"1.x"])
def test_bad_versions(version):
    c = velk.H1Connection(velk.CLIENT)
    with pytest.raises(SEND) as info:
        c.send_request(b"GET", b"/", version, [])
    assert str(info.value) == INVALID_FIELD
    assert c.data_to_send() == b""


CONNECT_BODY = ("a CONNECT request takes no body: Transfer-Encoding and a non-zero "
                "Content-Length are refused")


@pytest.mark.parametrize("method, fields, body, refused", [
    (b"CONNECT", [(b"Content-Length", b"5")], b"hello", True),
    (b"CONNECT", [(b"Transfer-Encoding", b"chunked")], b"hello", True),
    (b"CONNECT", [], b"", False),
    # No content, so nothing ambiguous: velk's server reads it too.
    (b"CONNECT", [(b"Content-Length", b"0")], b"", False),
    # Methods are case-sensitive: this one is not CONNECT and may carry a body.
    (b"connect", [(b"Content-Length", b"5")], b"hello", False),
])
def test_connect_with_body_framing_is_refused(method, fields, body, refused):
    c = velk.H1Connection(velk.CLIENT)
    head = [(b"Host", b"h:443")] + fields
    if refused:
        with pytest.raises(SEND) as info:
            c.send_request(method, b"h:443", b"1.1", head)
        assert str(info.value) == CONNECT_BODY
        assert c.data_to_send() == b""
        # Refused before anything was written: the connection can still send.
        c.send_request(b"CONNECT", b"h:443", b"1.1", [(b"Host", b"h:443")])
        assert c.data_to_send() == b"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"
        return
    c.send_request(method, b"h:443", b"1.1", head)
    if body:
        c.send_data(body)
    c.end_message()
    # velk's own server reads what was sent as one whole request.
    s = server()
    s.receive_data(c.data_to_send())
    events = drain(s)
    assert events[0].method == method
    assert b"".join(e.data for e in events if isinstance(e, velk.Data)) == body
    ends = [type(e) for e in events[1:] if not isinstance(e, velk.Data)]
    # A request without a body is whole with its head.
    assert ends == ([velk.EndOfMessage, velk.NeedData] if body else [velk.NeedData])


def test_content_length_body_limits():
    c = velk.H1Connection(velk.CLIENT)
    c.send_request(b"POST", b"/", b"1.1", [(b"Host", b"x"), (b"Content-Length", b"3")])
    c.send_data(b"ab")
    with pytest.raises(SEND, match="sent more body than the declared Content-Length"):
        c.send_data(b"cd")
    with pytest.raises(SEND, match="the message ended before the declared Content-Length"):
        c.end_message()
    c.send_data(b"c")
    with pytest.raises(SEND, match="trailers can only follow a chunked body"):
        c.end_message([(b"X-T", b"1")])
    c.end_message()


def test_chunked_response_bytes():
    c = server()
    c.receive_data(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    c.next_event()
    c.send_response(200, [(b"Transfer-Encoding", b"chunked")])
    c.send_data(b"hello")
    c.send_data(b"z" * 255)
    c.send_data(b"")
    with pytest.raises(SEND) as info:
        c.end_message([(b"Content-Type", b"x")])
    assert str(info.value) == INVALID_FIELD
    c.end_message([(b"X-T", b"1")])
    assert c.data_to_send() == (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                b"5\r\nhello\r\nff\r\n" + b"z" * 255 + b"\r\n0\r\nX-T: 1\r\n\r\n")


def test_response_fields_added_by_the_serializer():
    c = server()
    c.receive_data(b"GET / HTTP/1.0\r\n\r\n")
    c.next_event()
    c.send_response(200, [(b"Content-Length", b"0")])
    assert c.data_to_send() == b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
    assert c.should_close() is True

    c = server()
    c.receive_data(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    c.next_event()
    c.send_response(404)
    assert c.data_to_send() == b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
    with pytest.raises(SEND, match="cannot send body data now"):
        c.send_data(b"x")
    c.end_message()


def test_response_to_head_is_bodyless():
    c = server()
    c.receive_data(b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n")
    c.next_event()
    c.send_response(200, [(b"Content-Length", b"10")])
    with pytest.raises(SEND):
        c.send_data(b"x")
    c.end_message()


@pytest.mark.parametrize("call", [
    lambda c: c.send_response(204, [(b"Transfer-Encoding", b"chunked")]),
    lambda c: c.send_response(204, [(b"Content-Length", b"0")]),
    lambda c: c.send_informational(103, [(b"Transfer-Encoding", b"chunked")]),
    lambda c: c.send_response(600),
    lambda c: c.send_response(99),
    lambda c: c.send_response(200, [(b"X", b"a\r\nb")]),
    lambda c: c.send_response(200, [(b"X\x00", b"a")]),
])
def test_invalid_response_heads_write_nothing(call):
    c = server()
    with pytest.raises(SEND) as info:
        call(c)
    assert str(info.value) == INVALID_FIELD
    assert c.data_to_send() == b""


def test_reason_derived_from_status_class():
    c = server()
    c.send_response(299)
    assert c.data_to_send() == b"HTTP/1.1 299 Success\r\nContent-Length: 0\r\n\r\n"


def test_informational_then_final():
    c = server()
    c.send_informational(100)
    c.send_informational(103, [(b"Link", b"</a.css>; rel=preload")])
    c.send_response(204)
    c.end_message()
    assert c.data_to_send() == (b"HTTP/1.1 100 Continue\r\n\r\n"
                                b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                                b"HTTP/1.1 204 No Content\r\n\r\n")


def test_error_before_any_request_forgets_head_method():
    c = server()
    c.receive_data(b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\nBAD\r\n\r\n")
    c.next_event()
    c.start_next_cycle()
    with pytest.raises(RECV):
        c.next_event()
    c.send_response(400, [(b"Content-Length", b"1")])
    c.send_data(b"!")
    c.end_message()


# ---------------------------------------------------------------- arguments

def test_status_range_and_keywords():
    c = server()
    with pytest.raises(TypeError):
        c.send_response(200, headers=[(b"Content-Length", b"0")])
    for status in (1000, -1, 2**32 + 200):
        with pytest.raises(ValueError, match="status code out of range"):
            c.send_response(status)
    with pytest.raises(ValueError, match="101 Switching Protocols is a terminal upgrade response"):
        c.send_informational(101)
    for status in (200, 99, -1, 2**32 + 100):
        with pytest.raises(ValueError, match="informational status code must be in 100..199"):
            c.send_informational(status)
    c.send_response(200, [(b"Content-Length", b"0")])


def test_header_argument_shapes():
    c = velk.H1Connection(velk.CLIENT)
    with pytest.raises(TypeError, match="headers must be a sequence of"):
        c.send_request(b"GET", b"/", b"1.1", ((b"Host", b"x") for _ in range(1)))
    with pytest.raises(TypeError, match="each header must be a"):
        c.send_request(b"GET", b"/", b"1.1", [(b"a",)])
    with pytest.raises(TypeError):
        c.send_request(b"GET", b"/", b"1.1", [("a", "b")])
    assert c.data_to_send() == b""
    c.send_request(b"GET", b"/", b"1.1", [[b"Host", b"x"]] + [(b"X-%d" % i, b"v") for i in range(20)])
    out = c.data_to_send()
    assert out.startswith(b"GET / HTTP/1.1\r\nHost: x\r\nX-0: v\r\n") and out.endswith(b"X-19: v\r\n\r\n")


def test_bytes_arguments():
    c = server()
    with pytest.raises(TypeError):
        c.receive_data("text")
    c.receive_data(bytearray(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"))
    assert isinstance(c.next_event(), velk.Request)
    c.send_response(200, [(b"Content-Length", b"1")])
    with pytest.raises(TypeError):
        c.send_data(bytearray(b"x"))
    c.send_data(memoryview(b"x").tobytes())


def test_retained_references_are_released():
    import sys

    body = b"r" * 5000
    base = sys.getrefcount(body)
    # Delivered as the event's own data, then dropped with the event.
    c = server()
    c.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n")
    c.next_event()
    c.receive_data(body)
    assert sys.getrefcount(body) == base + 1  # held by the connection
    ev = c.next_event()
    assert ev.data is body
    del ev
    assert sys.getrefcount(body) == base
    # Still retained when the connection goes away.
    c = server()
    c.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n")
    c.next_event()
    c.receive_data(body)
    del c
    assert sys.getrefcount(body) == base
    # Flushed by the next receive, and by trailing_data.
    c = server()
    c.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9000\r\n\r\n")
    c.next_event()
    c.receive_data(body)
    c.receive_data(b"x")
    assert sys.getrefcount(body) == base
    c.receive_data(b"")  # end of input; the buffered bytes stay
    c2 = server()
    c2.receive_data(b"CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\n\r\n" + body)
    c2.next_event()
    c2.trailing_data()
    del c2
    big = b"CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\n\r\n" + body
    base_big = sys.getrefcount(big)
    c3 = server()
    c3.receive_data(big)
    assert sys.getrefcount(big) == base_big + 1
    assert c3.next_event().method == b"CONNECT"
    assert c3.trailing_data() == body
    assert sys.getrefcount(big) == base_big
