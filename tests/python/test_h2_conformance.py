"""HTTP/2 conformance points seen through the Python surface: a velk client
held to the server's SETTINGS_MAX_CONCURRENT_STREAMS by an `h2` server that
enforces it, and the errors of frames on closed streams and PRIORITY on
stream 0."""

import pytest

from peers import require_module

require_module("h2")

import h2.events  # noqa: E402
import h2.settings  # noqa: E402

import velk  # noqa: E402
from h2peer import Pair, frame, split_frames  # noqa: E402

HEADERS, PRIORITY, GOAWAY = 1, 2, 7
END_STREAM, END_HEADERS = 0x1, 0x4


def test_client_keeps_to_the_servers_stream_limit():
    # The h2 server fails the connection (TooManyStreamsError) on any stream
    # beyond its limit, so every request must wait for a free place.
    p = Pair(velk_is_client=True)
    p.h.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 3})
    p.pump()
    streams = []
    for i in range(20):
        s = p.v.send_request(b"POST", b"/n/%d" % i, b"2", [(b"host", b"example")])
        s.send_data(b"body %d" % i)
        s.end_message()
        streams.append(s.stream_id)
    assert p.v.has_pending_send()
    answered: set[int] = set()
    for _ in range(100):
        p.pump()
        ended = {e.stream_id for e in p.h_of(h2.events.StreamEnded)} - answered
        if not ended:
            break
        assert len(p.h_of(h2.events.RequestReceived)) - len(answered) <= 3
        for sid in sorted(ended):
            p.h.send_headers(sid, [(b":status", b"200")])
            p.h_send(sid, b"reply %d" % sid, end_stream=True)
            answered.add(sid)
    assert sorted(answered) == streams
    # Sent in the order they were created.
    assert [e.stream_id for e in p.h_of(h2.events.RequestReceived)] == streams
    for sid in streams:
        assert p.v_body(sid) == b"reply %d" % sid
    assert not p.v_of(velk.RstStream)
    assert not p.v.has_pending_send()


def client_with_closed_stream() -> velk.H2Connection:
    """A client whose stream 1 has ended in both directions."""
    hpack = require_module("hpack")
    c = velk.H2Connection(velk.CLIENT)
    s = c.send_request(b"GET", b"/", b"2", [(b"host", b"example")])
    s.end_message()
    c.receive_data(frame(4, 0, 0) + frame(HEADERS, END_STREAM | END_HEADERS, 1,
                                           hpack.Encoder().encode([(b":status", b"204")])))
    while c.next_event() is not velk.NEED_DATA:
        pass
    c.data_to_send()
    return c


@pytest.mark.parametrize("bytes_in,message,code", [
    # RFC 9113 §5.1: HEADERS after END_STREAM both ways.
    (frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x88"),
     "HTTP/2 frame on a closed stream", 5),
    # RFC 9113 §6.3: PRIORITY names a stream.
    (frame(PRIORITY, 0, 0, b"\x00\x00\x00\x01\x10"), "HTTP/2 protocol error", 1),
])
def test_connection_errors(bytes_in, message, code):
    c = client_with_closed_stream()
    c.receive_data(bytes_in)
    with pytest.raises(velk.RemoteProtocolError, match="^%s$" % message):
        c.next_event()
    goaway = [f for f in split_frames(c.data_to_send()) if f[0] == GOAWAY]
    assert len(goaway) == 1 and int.from_bytes(goaway[0][3][4:8], "big") == code
