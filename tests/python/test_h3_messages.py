"""HTTP/3 requests and responses between a velk client and a velk server in
memory: concurrency, bodies under flow control, trailers, interim and
bodiless responses, resets, GOAWAY, stream-limit renewal, threads."""

import hashlib
import threading

import pytest

import velk
from velk.examples.routes import respond

from h3util import (H3_MESSAGE_ERROR, H3_NO_ERROR, H3_REQUEST_CANCELLED,  # noqa: E402
                    H3_REQUEST_REJECTED, Identity, Pair, body_of, of_stream)


@pytest.fixture(scope="module")
def identity() -> Identity:
    return Identity()


@pytest.fixture
def pair(identity) -> Pair:
    p = Pair(identity)
    p.on_request = respond
    return p


def responses(p: Pair, stream_id: int) -> list[velk.Response]:
    return of_stream(p.cev, stream_id, velk.Response)


def test_settings_exchanged_and_request_answered(pair):
    s = pair.request(b"GET", b"/")
    pair.run()
    assert pair.client.peer_settings() == {"max_field_section_size": 65536,
                                           "qpack_max_table_capacity": 4096,
                                           "qpack_blocked_streams": 16}
    assert pair.server.peer_settings() is not None
    [resp] = responses(pair, s.stream_id)
    assert resp.status_code == 200 and resp.http_version == b"3"
    assert body_of(pair.cev, s.stream_id) == b"hello from velk\n"
    [end] = of_stream(pair.cev, s.stream_id, velk.EndOfMessage)
    assert end.trailers == []
    [req] = of_stream(pair.sev, s.stream_id, velk.Request)
    assert (req.method, req.target, req.http_version) == (b"GET", b"/", b"3")


def test_stream_limit_refuses_the_ninth_request(pair):
    # The server's default allows 8 bidirectional streams at once.
    streams = [pair.request(b"GET", b"/") for _ in range(8)]
    with pytest.raises(velk.LocalProtocolError, match="invalid HTTP/3 send"):
        pair.request(b"GET", b"/")
    pair.run()
    assert all(of_stream(pair.cev, s.stream_id, velk.EndOfMessage) for s in streams)
    # Finished streams were retired and their count returned with MAX_STREAMS.
    assert pair.request(b"GET", b"/").stream_id == 32


def test_fifty_concurrent_requests(identity):
    pair = Pair(identity, server_params={"initial_max_streams_bidi": 64})
    pair.on_request = respond
    streams = [pair.request(b"GET", b"/chunked" if i % 2 else b"/") for i in range(50)]
    pair.run()
    assert len({s.stream_id for s in streams}) == 50
    for i, s in enumerate(streams):
        expected = b"one two three\n" if i % 2 else b"hello from velk\n"
        assert body_of(pair.cev, s.stream_id) == expected
        [end] = of_stream(pair.cev, s.stream_id, velk.EndOfMessage)
        assert end.trailers == ([(b"x-pieces", b"3")] if i % 2 else [])


@pytest.mark.parametrize("size", [0, 1, 1 << 20, 16 << 20])
def test_bodies_echoed_under_flow_control(pair, size):
    body = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
    s = pair.request(b"POST", b"/echo", body, [(b"content-length", str(size).encode())])
    pair.run()
    got = body_of(pair.cev, s.stream_id)
    assert len(got) == size and hashlib.sha256(got).digest() == hashlib.sha256(body).digest()
    [end] = of_stream(pair.cev, s.stream_id, velk.EndOfMessage)
    assert (b"x-body-length", str(size).encode()) in end.trailers
    # The server received the body in pieces no larger than what was credited.
    assert body_of(pair.sev, s.stream_id) == body


def test_credit_returns_only_when_consumed(identity):
    p = Pair(identity)
    p.auto_consume = False
    p.on_request = respond
    body = b"z" * (1 << 20)
    s = p.request(b"POST", b"/echo", body)
    p.run()
    # Nothing is consumed on either side: the client's connection window
    # (65536) and the server's (1 MiB) bound what crossed.
    got = sum(len(e.data) for e in of_stream(p.sev, s.stream_id, velk.Data))
    assert 0 < got <= 1 << 20
    assert of_stream(p.sev, s.stream_id, velk.EndOfMessage) == [] or got == len(body)
    with pytest.raises(ValueError, match="unknown stream or length exceeds its unconsumed DATA"):
        p.server.consume_data(s.stream_id, got + 1)
    p.server.consume_data(s.stream_id, 0)
    # Consuming as the test goes lets everything through.
    p.auto_consume = True
    p.server.consume_data(s.stream_id, got)
    for conn, events in ((p.client, p.cev), (p.server, p.sev)):
        for sid in {e.stream_id for e in events if isinstance(e, velk.Data)}:
            pending = sum(len(e.data) for e in of_stream(events, sid, velk.Data))
            if conn is p.server and sid == s.stream_id:
                pending -= got
            if pending:
                conn.consume_data(sid, pending)
    p.run()
    assert len(body_of(p.cev, s.stream_id)) == len(body)
    assert of_stream(p.cev, s.stream_id, velk.EndOfMessage)


def test_client_window_stops_a_large_response(identity):
    p = Pair(identity)
    p.auto_consume = False

    def big(stream, req, body, trailers):
        stream.send_response(200, [])
        stream.send_data(b"d" * 300_000)
        stream.end_message()

    p.on_request = big
    s = p.request(b"GET", b"/big")
    p.run()
    received = len(body_of(p.cev, s.stream_id))
    # The client's initial_max_data (65536) bounds the stream's bytes, frame
    # headers included; the rest waits on the server.
    assert 60_000 < received < 65536
    assert p.server.stream(s.stream_id).pending_bytes > 300_000 - 65536
    p.auto_consume = True
    p.client.consume_data(s.stream_id, received)
    p.run()
    assert len(body_of(p.cev, s.stream_id)) == 300_000


@pytest.mark.parametrize("method, path, status, body_expected", [
    (b"HEAD", b"/", 200, False),
    (b"GET", b"/empty", 204, False),
    (b"GET", b"/not-modified", 304, False),
    (b"GET", b"/interim", 200, True),
])
def test_bodiless_and_interim_responses(identity, method, path, status, body_expected):
    p = Pair(identity)

    def answer(stream, req, body, trailers):
        if req.path == b"/not-modified":
            stream.send_response(304, [(b"etag", b"x")], end_stream=True)
        elif req.path == b"/interim":
            stream.send_informational(100)
            stream.send_informational(103, [(b"link", b"</a>; rel=preload")])
            stream.send_response(200, [])
            stream.send_data(b"after interim")
            stream.end_message()
        else:
            respond(stream, req, body, trailers)

    p.on_request = answer
    s = p.request(method, path)
    p.run()
    statuses = [r.status_code for r in responses(p, s.stream_id)]
    assert statuses[-1] == status
    if path == b"/interim":
        assert statuses == [100, 103, 200]
    assert bool(body_of(p.cev, s.stream_id)) == body_expected
    assert len(of_stream(p.cev, s.stream_id, velk.EndOfMessage)) == 1


@pytest.mark.parametrize("call", [
    "data_before_head", "body_on_204", "short_content_length", "long_content_length",
    "response_twice", "content_length_on_204",
])
def test_send_rule_violations_raise_and_change_nothing(pair, call):
    s = pair.request(b"GET", b"/hold")
    pair.on_request = None
    pair.run()
    st = pair.server.stream(s.stream_id)
    # The caller's mistake: LocalProtocolError, as on HTTP/2.
    with pytest.raises(velk.LocalProtocolError, match="HTTP/3 protocol error"):
        if call == "data_before_head":
            st.send_data(b"x")
        elif call == "body_on_204":
            st.send_response(204, [])
            st.send_data(b"x")
        elif call == "short_content_length":
            st.send_response(200, [(b"content-length", b"5")])
            st.send_data(b"abc")
            st.end_message()
        elif call == "long_content_length":
            st.send_response(200, [(b"content-length", b"2")])
            st.send_data(b"abc")
        elif call == "response_twice":
            st.send_response(200, [])
            st.send_response(200, [])
        elif call == "content_length_on_204":
            st.send_response(204, [(b"content-length", b"0")])
    # The connection is intact: another request is answered.
    pair.on_request = respond
    s2 = pair.request(b"GET", b"/")
    pair.run()
    assert body_of(pair.cev, s2.stream_id) == b"hello from velk\n"


def test_client_reset_reaches_the_server_and_stops_its_response(pair):
    pair.on_request = None
    s = pair.client.send_request(b"POST", b"/upload", b"HTTP/3", [(b"host", b"h")])
    s.send_data(b"part")
    pair.run()
    s.reset()  # H3_REQUEST_CANCELLED, both directions
    pair.run()
    [rst] = of_stream(pair.sev, s.stream_id, velk.RstStream)
    assert rst.error_code == H3_REQUEST_CANCELLED
    # The server's send side was stopped by STOP_SENDING: answering is
    # refused (the connection goes on).
    with pytest.raises(velk.LocalProtocolError):
        st = pair.server.stream(s.stream_id)
        st.send_response(200, [])
        st.send_data(b"late")
    pair.run()
    with pytest.raises(ValueError, match="62-bit"):
        s.reset(2**62)


def test_server_reset_reaches_the_client(pair):
    pair.on_request = None
    s = pair.request(b"GET", b"/")
    pair.run()
    pair.server.stream(s.stream_id).reset(H3_MESSAGE_ERROR)
    pair.run()
    [rst] = of_stream(pair.cev, s.stream_id, velk.RstStream)
    assert rst.error_code == H3_MESSAGE_ERROR
    # The connection carries on.
    pair.on_request = respond
    s2 = pair.request(b"GET", b"/")
    pair.run()
    assert body_of(pair.cev, s2.stream_id) == b"hello from velk\n"


def test_goaway_with_requests_in_flight(pair):
    pair.on_request = None
    first = pair.request(b"GET", b"/")
    pair.run()
    pair.server.shutdown(4)
    goaway = pair.server.data_to_send()
    # Requests 4 and 8 leave before the GOAWAY reaches the client.
    late = [pair.request(b"GET", b"/"), pair.request(b"GET", b"/")]
    assert [s.stream_id for s in late] == [4, 8]
    for d in pair.client.data_to_send():
        pair.server.receive_datagram(d, pair.now)
        pair._drain(pair.server, pair.sev)
    for d in goaway:
        pair.client.receive_datagram(d, pair.now)
        pair._drain(pair.client, pair.cev)
    pair.run()
    assert pair.client.goaway_received() == 4
    assert [e for e in pair.cev if isinstance(e, velk.GoAway)][0].last_stream_id == 4
    for s in late:
        [rst] = of_stream(pair.cev, s.stream_id, velk.RstStream)
        assert rst.error_code == H3_REQUEST_REJECTED
        assert of_stream(pair.sev, s.stream_id, velk.Request) == []
    # The request below the id completes.
    respond(pair.server.stream(first.stream_id), of_stream(pair.sev, 0, velk.Request)[0], b"", [])
    pair.run()
    assert body_of(pair.cev, first.stream_id) == b"hello from velk\n"
    with pytest.raises(velk.LocalProtocolError, match="invalid HTTP/3 send"):
        pair.client.send_request(b"GET", b"/", b"HTTP/3", [(b"host", b"h")])
    with pytest.raises(velk.LocalProtocolError, match="HTTP/3 protocol error"):
        pair.server.shutdown(8)  # a later GOAWAY may only lower the id


def test_ten_thousand_sequential_requests_renew_the_stream_limit(pair):
    # The server allows 8 bidirectional streams at a time; MAX_STREAMS must
    # keep raising the limit as finished streams retire. The client opens
    # what the limit admits, then lets the exchange run.
    sent = done = 0
    last = -1
    while done < 10_000:
        while sent < 10_000:
            try:
                last = pair.request(b"GET", b"/").stream_id
            except velk.LocalProtocolError:
                break
            sent += 1
        pair.run()
        done += sum(isinstance(e, velk.EndOfMessage) for e in pair.cev)
        pair.cev.clear()
        pair.sev.clear()
    assert last == 4 * 9_999
    assert not pair.client.is_closed() and not pair.server.is_closed()


def test_close_ends_both_sides(pair):
    pair.client.close(error_code=H3_NO_ERROR)
    pair.run()
    assert pair.client.is_closed() and pair.server.is_closed()
    assert pair.server.close_info().error_code == H3_NO_ERROR
    assert pair.server.next_event() is velk.CONNECTION_CLOSED


def test_threads_share_one_connection(pair):
    # One thread moves datagrams and reads events; four others open requests
    # on the same client and poke at their handles, with no lock of their
    # own: the connection's critical section serialises them.
    import time
    stop = threading.Event()
    errors: list[BaseException] = []
    opened: list[int] = []

    def sender() -> None:
        try:
            for _ in range(25):
                while True:
                    try:
                        s = pair.client.send_request(b"GET", b"/", b"HTTP/3",
                                                     [(b"host", b"localhost")])
                        break
                    except velk.LocalProtocolError:
                        time.sleep(0.001)  # the stream limit: wait for MAX_STREAMS
                _ = s.pending_bytes, s.send_window
                s.end_message()
                opened.append(s.stream_id)
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    def mover() -> None:
        try:
            while not stop.is_set():
                pair.run()
                time.sleep(0.0005)
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    m = threading.Thread(target=mover)
    senders = [threading.Thread(target=sender) for _ in range(4)]
    m.start()
    for t in senders:
        t.start()
    for t in senders:
        t.join(60)
    stop.set()
    m.join(60)
    pair.run()
    assert not errors, errors
    assert len(set(opened)) == 100
    for sid in opened:
        assert body_of(pair.cev, sid) == b"hello from velk\n"


def test_undrained_events_refuse_more_datagrams(identity):
    # 600 requests make 1200 events (Request, EndOfMessage); at 1024 waiting
    # the server refuses datagrams until the application drains them.
    p = Pair(identity, server_params={"initial_max_streams_bidi": 1000})
    for _ in range(600):
        p.request(b"GET", b"/")
    # The client's congestion window lets the requests out as the server's
    # acknowledgements come back; the server's events are not drained.
    refused_at = None
    for _ in range(1000):
        pending = p.client.data_to_send()
        assert pending, "the client stopped sending before the server refused"
        for i, d in enumerate(pending):
            try:
                p.server.receive_datagram(d, p.now)
            except velk.LocalProtocolError as err:
                assert str(err) == "drain pending HTTP/3 events before receiving more data"
                refused_at = i
                break
        if refused_at is not None:
            break
        p.now += 100
        for d in p.server.data_to_send():
            p.client.receive_datagram(d, p.now)
            p._drain(p.client, p.cev)
    assert refused_at is not None
    events = []
    while (ev := p.server.next_event()) is not velk.NEED_DATA:
        events.append(ev)
    assert len(events) >= 1024
    # Nothing was lost: the refused datagram and the rest go in now.
    for d in pending[refused_at:]:
        p.server.receive_datagram(d, p.now)
        p._drain(p.server, p.sev)
    p.run()
    requests = [e for e in events + p.sev if isinstance(e, velk.Request)]
    assert len(requests) == 600
