"""HTTP/1.1 edges settled through H1Connection: empty lines before a request
line, CONNECT with framing fields, and a client whose request is never
answered."""

import pytest

import velk

FRAMING = "ambiguous or conflicting message framing"
EOF_ERROR = "unexpected end of data"


def events(conn):
    out = []
    while True:
        ev = conn.next_event()
        if ev is velk.NEED_DATA or ev is velk.CONNECTION_CLOSED:
            return out, ev
        out.append(ev)


@pytest.mark.parametrize("pieces", [
    [b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n"
     b"GET /b HTTP/1.1\r\nHost: x\r\n\r\n"],
    [b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r", b"\n\r\n",
     b"GET /b HTTP/1.1\r\nHost: x\r\n\r\n"],
])
def test_server_ignores_empty_lines_before_a_request(pieces):
    # RFC 9112 §2.2: a stray CR LF after a body, even split, and empty lines
    # before the next request line are skipped.
    c = velk.H1Connection(velk.SERVER)
    for p in pieces:
        c.receive_data(p)
    evs, _ = events(c)
    assert [type(e) for e in evs] == [velk.Request, velk.Data, velk.EndOfMessage]
    c.start_next_cycle()
    evs, _ = events(c)
    assert len(evs) == 1 and evs[0].target == b"/b"
    c.start_next_cycle()
    c.receive_data(b"\r\n")
    c.receive_data(b"")
    assert events(c) == ([], velk.CONNECTION_CLOSED)


@pytest.mark.parametrize("framing", [b"Content-Length: 5", b"Transfer-Encoding: chunked"])
def test_connect_with_a_body_is_rejected(framing):
    # RFC 9110 §9.3.6: the bytes after a CONNECT head are the tunnel's.
    c = velk.H1Connection(velk.SERVER)
    c.receive_data(b"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n" + framing + b"\r\n\r\nhello")
    with pytest.raises(velk.RemoteProtocolError, match="^%s$" % FRAMING):
        c.next_event()


@pytest.mark.parametrize("received", [b"", b"HTTP/1.1 100 Continue\r\n\r\n"])
def test_unanswered_request_is_not_a_clean_close(received):
    c = velk.H1Connection(velk.CLIENT)
    c.send_request(b"GET", b"/", b"1.1", [(b"Host", b"x")])
    c.end_message()
    c.receive_data(received)
    c.receive_data(b"")
    with pytest.raises(velk.RemoteProtocolError, match="^%s$" % EOF_ERROR):
        while True:
            ev = c.next_event()
            assert isinstance(ev, velk.Response) and ev.status_code == 100


def test_close_after_a_complete_response_is_clean():
    c = velk.H1Connection(velk.CLIENT)
    c.send_request(b"GET", b"/", b"1.1", [(b"Host", b"x")])
    c.end_message()
    c.receive_data(b"HTTP/1.1 204 No Content\r\n\r\n")
    evs, _ = events(c)
    assert [type(e) for e in evs] == [velk.Response, velk.EndOfMessage]
    c.start_next_cycle()
    c.receive_data(b"")
    assert c.next_event() is velk.CONNECTION_CLOSED
