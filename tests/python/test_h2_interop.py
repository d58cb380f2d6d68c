"""velk's H2Connection against the `h2` package, in memory, both directions.

Each test runs with velk as the client (h2 serving) and, where the behaviour
is symmetric, with velk as the server (h2 requesting).
"""

import pytest

from peers import require_module

require_module("h2")

import h2.config  # noqa: E402
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

import velk
from h2peer import Pair, frame, pair_ids, split_frames


BOTH = pytest.mark.parametrize("velk_is_client", [True, False], ids=pair_ids)

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8


def body_for(i: int) -> bytes:
    return bytes((i + k) % 251 for k in range(i * 997 % 40000))


# ---------------------------------------------------------------- exchanges

def test_many_concurrent_streams_velk_client():
    p = Pair(velk_is_client=True)
    streams = {}
    for i in range(60):
        s = p.v.send_request(b"POST", b"/item/%d" % i, b"2",
                             [(b"host", b"example"), (b"x-index", b"%d" % i)])
        s.send_data(body_for(i))
        s.end_message([(b"x-req-trailer", b"%d" % i)] if i % 3 == 0 else None)
        streams[s.stream_id] = i
    p.pump()
    reqs = p.h_of(h2.events.RequestReceived)
    assert len(reqs) == 60
    assert len({r.stream_id for r in reqs}) == 60
    for r in reqs:
        i = streams[r.stream_id]
        hdrs = dict(r.headers)
        assert hdrs[b":path"] == b"/item/%d" % i and hdrs[b":authority"] == b"example"
        assert p.h_body(r.stream_id) == body_for(i)
        trailers = p.h_of(h2.events.TrailersReceived, r.stream_id)
        assert [dict(t.headers) for t in trailers] == \
            ([{b"x-req-trailer": b"%d" % i}] if i % 3 == 0 else [])
    # Answer in reverse order, some with trailers.
    for sid in sorted(streams, reverse=True):
        i = streams[sid]
        p.h.send_headers(sid, [(b":status", b"200"), (b"x-index", b"%d" % i)])
        p.h_send(sid, body_for(i)[::-1], end_stream=True,
                 trailers=[(b"x-sum", b"%d" % sum(body_for(i)))] if i % 2 else None)
    p.pump()
    for sid, i in streams.items():
        (resp,) = p.v_of(velk.Response, sid)
        assert resp.status_code == 200 and (b"x-index", b"%d" % i) in resp.headers
        assert p.v_body(sid) == body_for(i)[::-1]
        (eom,) = p.v_of(velk.EndOfMessage, sid)
        assert eom.trailers == ([(b"x-sum", b"%d" % sum(body_for(i)))] if i % 2 else [])
    assert not p.v.has_pending_send()


def test_many_concurrent_streams_velk_server():
    p = Pair(velk_is_client=False)
    sids = []
    for i in range(60):
        sid = p.h.get_next_available_stream_id()
        p.h.send_headers(sid, [(b":method", b"POST"), (b":scheme", b"http"),
                               (b":authority", b"example"), (b":path", b"/e/%d" % i)])
        p.h_send(sid, body_for(i), end_stream=True,
                 trailers=[(b"x-req-trailer", b"%d" % i)] if i % 4 == 0 else None)
        sids.append(sid)
        if i % 20 == 19:  # stay within h2's default of 100 open streams
            p.pump()
    p.pump()
    reqs = p.v_of(velk.Request)
    assert [r.stream_id for r in reqs] == sids
    for i, sid in enumerate(sids):
        r = reqs[i]
        assert r.path == b"/e/%d" % i and r.http_version == b"2" and not r.end_stream
        assert (b"host", b"example") in r.headers
        assert p.v_body(sid) == body_for(i)
        (eom,) = p.v_of(velk.EndOfMessage, sid)
        assert eom.trailers == ([(b"x-req-trailer", b"%d" % i)] if i % 4 == 0 else [])
    for i, sid in enumerate(reversed(sids)):
        s = p.v.stream(sid)
        s.send_response(200, [(b"x-n", b"%d" % i)])
        s.send_data(p.v_body(sid))
        s.end_message([(b"x-len", b"%d" % len(p.v_body(sid)))] if i % 2 else None)
    p.pump()
    for i, sid in enumerate(reversed(sids)):
        (resp,) = p.h_of(h2.events.ResponseReceived, sid)
        assert dict(resp.headers)[b":status"] == b"200"
        assert p.h_body(sid) == p.v_body(sid)
        assert len(p.h_of(h2.events.StreamEnded, sid)) == 1
        assert len(p.h_of(h2.events.TrailersReceived, sid)) == (1 if i % 2 else 0)


# ------------------------------------------------------------- flow control

@BOTH
def test_large_body_from_velk_parks_and_drains(velk_is_client):
    p = Pair(velk_is_client, ack=False)
    s = p.open_velk_sender()
    body = bytes(range(256)) * 4096  # 1 MiB
    s.send_data(body)
    s.end_message()
    p.pump()
    # Without WINDOW_UPDATE from the peer only the initial 65535 bytes leave.
    assert len(p.h_body(s.stream_id)) == 65535
    assert s.pending_bytes == len(body) - 65535 and s.send_window == 0
    assert p.v.send_window == 0 and p.v.has_pending_send()
    sizes = [len(e.data) for e in p.h_of(h2.events.DataReceived, s.stream_id)]
    assert sizes == [16384, 16384, 16384, 16383]
    # The peer acknowledges what it got: WINDOW_UPDATEs release the rest.
    p.ack = True
    for e in p.h_of(h2.events.DataReceived, s.stream_id):
        p.h.acknowledge_received_data(e.flow_controlled_length, s.stream_id)
    p.pump()
    assert p.h_body(s.stream_id) == body
    assert len(p.h_of(h2.events.StreamEnded, s.stream_id)) == 1
    assert not p.v.has_pending_send()
    assert s.pending_bytes == 0  # half-closed (local): the peer has not ended its side
    assert p.v_of(velk.WindowUpdate)


@BOTH
def test_large_body_to_velk_returns_credit(velk_is_client):
    p = Pair(velk_is_client)
    sid = p.open_h2_sender()
    body = bytes(range(251)) * 8000  # ~2 MB, far beyond h2's 65535 windows
    p.h_send(sid, body, end_stream=True)
    p.pump()
    assert p.v_body(sid) == body
    assert len(p.v_of(velk.EndOfMessage, sid)) == 1
    # velk returned the credit with WINDOW_UPDATEs on the stream and connection.
    updates = [(f[2], int.from_bytes(f[3], "big")) for f in split_frames(b"".join(p.wire_v))
               if f[0] == WINDOW_UPDATE]
    assert {u[0] for u in updates} == {0, sid}
    assert all(u[1] >= 32767 for u in updates)
    assert sum(u[1] for u in updates if u[0] == 0) <= len(body)


@BOTH
def test_peer_settings_shrink_and_grow_windows(velk_is_client):
    p = Pair(velk_is_client, ack=False)
    s = p.open_velk_sender()
    s.send_data(b"a" * 1000)
    p.pump()
    p.h.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0,
                         h2.settings.SettingCodes.MAX_FRAME_SIZE: 65536})
    p.pump()
    assert p.h_of(h2.events.SettingsAcknowledged)
    (settings,) = [e for e in p.v_of(velk.Settings) if (4, 0) in e.params]
    assert (5, 65536) in settings.params
    assert s.send_window == -1000
    s.send_data(b"b" * 5000)
    p.pump()
    assert s.pending_bytes == 5000 and p.h_body(s.stream_id) == b"a" * 1000
    # A new stream starts at the new initial window of 0.
    s2 = p.open_velk_sender(b"/second")
    s2.send_data(b"c" * 10)
    p.pump()
    assert s2.send_window == 0 and s2.pending_bytes == 10
    # Growing the initial window to 40000 releases the parked bytes; frames
    # stay within 16384 although the peer allows 65536.
    p.h.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 40000})
    p.pump()
    assert p.h_body(s.stream_id) == b"a" * 1000 + b"b" * 5000
    assert p.h_body(s2.stream_id) == b"c" * 10
    assert s.send_window == 40000 - 6000 and s2.send_window == 40000 - 10
    frames = split_frames(b"".join(p.wire_v))
    assert max(len(f[3]) for f in frames if f[0] == DATA) <= 16384


@BOTH
def test_window_update_releases_only_when_both_windows_open(velk_is_client):
    p = Pair(velk_is_client, ack=False)
    s = p.open_velk_sender()
    s.send_data(b"x" * 100000)
    p.pump()
    assert s.pending_bytes == 100000 - 65535
    p.h.increment_flow_control_window(40000)  # connection only
    p.pump()
    assert s.pending_bytes == 100000 - 65535 and p.v.send_window == 40000
    p.h.increment_flow_control_window(20000, stream_id=s.stream_id)
    p.pump()
    assert s.pending_bytes == 100000 - 65535 - 20000
    assert p.v.send_window == 20000 and s.send_window == 0
    assert len(p.h_body(s.stream_id)) == 65535 + 20000


# ------------------------------------------------------------------ trailers

@BOTH
def test_trailers_wait_for_parked_body(velk_is_client):
    p = Pair(velk_is_client, ack=False)
    s = p.open_velk_sender()
    s.send_data(b"z" * 70000)
    s.end_message([(b"x-checksum", b"abc"), (b"x-n", b"2")])
    p.pump()
    assert not p.h_of(h2.events.TrailersReceived)
    p.ack = True
    p.h.acknowledge_received_data(65535, s.stream_id)
    p.pump()
    assert p.h_body(s.stream_id) == b"z" * 70000
    (t,) = p.h_of(h2.events.TrailersReceived, s.stream_id)
    assert t.headers == [(b"x-checksum", b"abc"), (b"x-n", b"2")]
    assert p.h_of(h2.events.StreamEnded, s.stream_id)


# -------------------------------------------------------------------- resets

@BOTH
def test_reset_from_velk(velk_is_client):
    p = Pair(velk_is_client)
    s = p.open_velk_sender()
    s.send_data(b"partial")
    s.reset()
    p.pump()
    (r,) = p.h_of(h2.events.StreamReset, s.stream_id)
    assert r.error_code == h2.errors.ErrorCodes.CANCEL and r.remote_reset
    assert s.send_window is None and s.pending_bytes is None
    with pytest.raises(velk.LocalProtocolError):
        s.send_data(b"more")
    s2 = p.open_velk_sender(b"/two")
    s2.reset(h2.errors.ErrorCodes.INTERNAL_ERROR)
    p.pump()
    (r,) = p.h_of(h2.events.StreamReset, s2.stream_id)
    assert r.error_code == h2.errors.ErrorCodes.INTERNAL_ERROR


@BOTH
def test_reset_from_h2(velk_is_client):
    p = Pair(velk_is_client, ack=False)
    s = p.open_velk_sender()
    s.send_data(b"q" * 80000)  # some of it parked
    p.pump()
    assert s.pending_bytes
    p.h.reset_stream(s.stream_id, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
    p.pump()
    (r,) = p.v_of(velk.RstStream, s.stream_id)
    assert r.error_code == 7
    assert s.pending_bytes is None and not p.v.has_pending_send()
    with pytest.raises(velk.LocalProtocolError):
        s.end_message()
    # The connection carries on once the peer returns connection credit.
    s2 = p.open_velk_sender(b"/after")
    s2.send_data(b"ok")
    s2.end_message()
    p.pump()
    assert s2.pending_bytes == 2
    p.h.increment_flow_control_window(65535)
    p.pump()
    assert p.h_body(s2.stream_id) == b"ok"


# -------------------------------------------------- GOAWAY, SETTINGS and PING

@BOTH
def test_goaway_from_velk(velk_is_client):
    p = Pair(velk_is_client)
    p.open_velk_sender()
    p.v.close(error_code=2, last_stream_id=1)
    p.pump()
    (t,) = p.h_of(h2.events.ConnectionTerminated)
    assert t.error_code == 2 and t.last_stream_id == 1 and not t.additional_data


@BOTH
def test_goaway_from_h2(velk_is_client):
    p = Pair(velk_is_client)
    s = p.open_velk_sender()
    p.h.close_connection(error_code=0, additional_data=b"shutting down",
                         last_stream_id=s.stream_id)
    p.pump()
    (g,) = p.v_of(velk.GoAway)
    assert (g.last_stream_id, g.error_code, g.debug) == (s.stream_id, 0, b"shutting down")


@BOTH
def test_settings_exchange_and_acks(velk_is_client):
    p = Pair(velk_is_client)
    p.v.initiate_connection()
    p.pump()
    (changed,) = p.h_of(h2.events.RemoteSettingsChanged)
    got = {int(k): v.new_value for k, v in changed.changed_settings.items()}
    expect = {3: 128, 6: 65536, 1: 4096, 5: 16384}
    expect.update({2: 0} if velk_is_client else {8: 1})
    assert got == expect
    assert p.h_of(h2.events.SettingsAcknowledged)  # velk acked h2's SETTINGS
    assert len(p.v_of(velk.Settings)) == 1
    p.h.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 7,
                         h2.settings.SettingCodes.HEADER_TABLE_SIZE: 0})
    p.pump()
    assert p.v_of(velk.Settings)[-1].params == [(1, 0), (3, 7)] or \
        sorted(p.v_of(velk.Settings)[-1].params) == [(1, 0), (3, 7)]
    assert len(p.h_of(h2.events.SettingsAcknowledged)) == 2
    # With the peer's table size at 0, velk's blocks still decode.
    s = p.open_velk_sender(b"/after-settings")
    s.end_message()
    p.pump()
    assert p.h_of(h2.events.StreamEnded, s.stream_id)


@BOTH
def test_ping_answered(velk_is_client):
    p = Pair(velk_is_client)
    p.h.ping(b"12345678")
    p.h.ping(b"\x00\xff" * 4)
    p.pump()
    assert [(e.ack, e.data) for e in p.v_of(velk.Ping)] == \
        [(False, b"12345678"), (False, b"\x00\xff" * 4)]
    assert [e.ping_data for e in p.h_of(h2.events.PingAckReceived)] == \
        [b"12345678", b"\x00\xff" * 4]
    # A PING ACK is an event for velk and is not answered.
    p.v.receive_data(frame(PING, 1, 0, b"ackackac"))
    ev = p.v.next_event()
    assert isinstance(ev, velk.Ping) and ev.ack and ev.data == b"ackackac"
    assert not [f for f in split_frames(p.v.data_to_send()) if f[0] == PING]


# ------------------------------------------------------------- h2c upgrade

def test_h2c_upgrade_h2_client_velk_server():
    hc = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                              header_encoding=None))
    settings_header = hc.initiate_upgrade_connection()
    # The HTTP/1.1 request the client sent, as the server's H1Connection parsed
    # it; an eager client's HTTP/2 preface arrives in the same read.
    h1 = velk.H1Connection(velk.SERVER)
    h1.receive_data(b"GET /upgraded?x=1 HTTP/1.1\r\nHost: example\r\n"
                    b"Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                    b"HTTP2-Settings: " + settings_header + b"\r\nUser-Agent: h2\r\n\r\n" +
                    hc.data_to_send())
    req = h1.next_event()
    assert isinstance(req, velk.Request) and h1.upgrade() == b"h2c"
    h1.send_response(101, [(b"Connection", b"Upgrade"), (b"Upgrade", b"h2c")])
    assert h1.data_to_send().startswith(b"HTTP/1.1 101 ")
    server = velk.H2Connection(velk.SERVER)
    hdrs = req.headers if isinstance(req.headers, list) else req.headers.to_list()
    s1 = server.initiate_upgrade_connection(req.method, req.target, hdrs, settings_header)
    assert s1.stream_id == 1
    rest = h1.trailing_data()
    assert rest.startswith(b"PRI * HTTP/2.0")
    server.receive_data(rest)
    events = []
    while (ev := server.next_event()) is not velk.NEED_DATA:
        events.append(ev)
    up = events[0]
    assert isinstance(up, velk.Request) and up.stream_id == 1 and up.end_stream
    assert (up.method, up.target, up.path, up.query) == (b"GET", b"/upgraded?x=1",
                                                          b"/upgraded", b"x=1")
    assert (b"user-agent", b"h2") in up.headers and (b"host", b"example") in up.headers
    assert not [n for n, _ in up.headers if n in (b"connection", b"upgrade", b"http2-settings")]
    assert not [e for e in events if isinstance(e, velk.EndOfMessage)]
    s1.send_response(200, [(b"content-type", b"text/plain")])
    s1.send_data(b"upgraded!")
    s1.end_message([(b"x-upgraded", b"yes")])
    got = hc.receive_data(server.data_to_send())
    (resp,) = [e for e in got if isinstance(e, h2.events.ResponseReceived)]
    assert resp.stream_id == 1 and dict(resp.headers)[b":status"] == b"200"
    assert b"".join(e.data for e in got if isinstance(e, h2.events.DataReceived)) == b"upgraded!"
    assert [e.headers for e in got if isinstance(e, h2.events.TrailersReceived)] == \
        [[(b"x-upgraded", b"yes")]]
    assert [e.stream_id for e in got if isinstance(e, h2.events.StreamEnded)] == [1]
    # Further requests run on the upgraded connection as usual.
    hc.send_headers(3, [(b":method", b"GET"), (b":scheme", b"http"),
                        (b":authority", b"example"), (b":path", b"/next")], end_stream=True)
    server.receive_data(hc.data_to_send())
    ev = server.next_event()
    assert isinstance(ev, velk.Request) and ev.stream_id == 3 and ev.path == b"/next"


def test_h2c_upgrade_applies_client_settings():
    hc = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    hc.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 100})
    hc.local_settings.acknowledge()
    settings_header = hc.initiate_upgrade_connection()
    server = velk.H2Connection(velk.SERVER)
    s1 = server.initiate_upgrade_connection(b"GET", b"/", [(b"host", b"h")], settings_header)
    assert s1.send_window == 100
    s1.send_response(200)
    s1.send_data(b"y" * 300)
    frames = split_frames(server.data_to_send())
    assert sum(len(f[3]) for f in frames if f[0] == DATA) == 100
    assert s1.pending_bytes == 200


# --------------------------------------------------------- message details

@BOTH
def test_informational_then_final(velk_is_client):
    p = Pair(velk_is_client)
    if velk_is_client:
        s = p.v.send_request(b"GET", b"/", b"2", [(b"host", b"example")])
        s.end_message()
        p.pump()
        p.h.send_headers(s.stream_id, [(b":status", b"103"), (b"link", b"</s.css>")])
        p.h.send_headers(s.stream_id, [(b":status", b"200")], end_stream=True)
        p.pump()
        assert [(e.status_code, e.headers) for e in p.v_of(velk.Response)] == \
            [(103, [(b"link", b"</s.css>")]), (200, [])]
        assert len(p.v_of(velk.EndOfMessage, s.stream_id)) == 1
    else:
        sid = p.open_h2_sender()
        s = p.v.stream(sid)
        s.send_informational(100)
        s.send_informational(103, [(b"link", b"</s.css>")])
        s.send_response(200, end_stream=True)
        p.pump()
        info = p.h_of(h2.events.InformationalResponseReceived, sid)
        assert [dict(e.headers)[b":status"] for e in info] == [b"100", b"103"]
        assert len(p.h_of(h2.events.ResponseReceived, sid)) == 1


def test_head_response_without_body_velk_client():
    p = Pair(velk_is_client=True)
    s = p.v.send_request(b"HEAD", b"/", b"2", [(b"host", b"example")])
    s.end_message()
    p.pump()
    p.h.send_headers(s.stream_id, [(b":status", b"200"), (b"content-length", b"1234")],
                     end_stream=True)
    p.pump()
    assert p.v_of(velk.Response, s.stream_id)[0].headers == [(b"content-length", b"1234")]
    (eom,) = p.v_of(velk.EndOfMessage, s.stream_id)
    assert eom.trailers == []


@pytest.mark.parametrize("declared, sent", [(5, 10), (10, 5)])
def test_content_length_mismatch_resets_stream(declared, sent):
    p = Pair(velk_is_client=True)
    s = p.v.send_request(b"GET", b"/", b"2", [(b"host", b"example")])
    s.end_message()
    p.pump()
    p.h.send_headers(s.stream_id, [(b":status", b"200"),
                                   (b"content-length", b"%d" % declared)])
    p.h_send(s.stream_id, b"x" * sent, end_stream=True)
    p.pump()
    (rst,) = p.v_of(velk.RstStream, s.stream_id)
    assert rst.error_code == 1  # PROTOCOL_ERROR
    assert not p.v_of(velk.EndOfMessage, s.stream_id)
    # Bytes past the declared length are never delivered.
    assert len(p.v_body(s.stream_id)) <= declared
    resets = [f for f in split_frames(b"".join(p.wire_v)) if f[0] == RST_STREAM]
    assert [(f[2], f[3]) for f in resets] == [(s.stream_id, b"\x00\x00\x00\x01")]


@BOTH
def test_padded_data_credit_is_returned(velk_is_client):
    # Padding counts against flow control: velk must return it as credit, or
    # the sender's windows would shrink until the stream stalls.
    p = Pair(velk_is_client)
    sid = p.open_h2_sender()
    body = b"p" * 300_000
    sent = 0
    while sent < len(body):
        room = min(p.h.local_flow_control_window(sid), p.h.max_outbound_frame_size) - 256
        if room <= 0:
            p.pump()
            room = min(p.h.local_flow_control_window(sid), p.h.max_outbound_frame_size) - 256
            assert room > 0, "the sender's window stalled"
        chunk = body[sent:sent + room]
        sent += len(chunk)
        p.h.send_data(sid, chunk, end_stream=sent == len(body), pad_length=255)
    p.pump()
    assert p.v_body(sid) == body
    assert len(p.v_of(velk.EndOfMessage, sid)) == 1


@BOTH
def test_large_header_blocks_both_ways(velk_is_client):
    p = Pair(velk_is_client)
    big = [(b"x-big-%d" % i, b"v" * 4000) for i in range(10)]  # ~40 KB: CONTINUATION
    if velk_is_client:
        s = p.v.send_request(b"GET", b"/", b"2", [(b"host", b"example")] + big)
        s.end_message()
        p.pump()
        (req,) = p.h_of(h2.events.RequestReceived)
        assert req.headers[4:] == big
        p.h.send_headers(s.stream_id, [(b":status", b"200")] + big, end_stream=True)
        p.pump()
        assert p.v_of(velk.Response, s.stream_id)[0].headers == big
    else:
        sid = p.h.get_next_available_stream_id()
        p.h.send_headers(sid, [(b":method", b"GET"), (b":scheme", b"http"),
                               (b":authority", b"example"), (b":path", b"/")] + big,
                         end_stream=True)
        p.pump()
        (req,) = p.v_of(velk.Request)
        assert req.headers == big + [(b"host", b"example")]
        p.v.stream(sid).send_response(200, big, end_stream=True)
        p.pump()
        assert p.h_of(h2.events.ResponseReceived, sid)[0].headers[1:] == big
    frames = split_frames(b"".join(p.wire_v))
    assert any(f[0] == 9 for f in frames) or velk_is_client  # CONTINUATION written


def test_push_is_disabled_by_velk_client():
    p = Pair(velk_is_client=True)
    s = p.v.send_request(b"GET", b"/", b"2", [(b"host", b"example")])
    s.end_message()
    p.pump()
    with pytest.raises(h2.exceptions.ProtocolError):
        p.h.push_stream(s.stream_id, 2, [(b":method", b"GET"), (b":scheme", b"http"),
                                         (b":authority", b"example"), (b":path", b"/p")])


def test_priority_frames_ignored():
    p = Pair(velk_is_client=False)
    sid = p.open_h2_sender()
    p.h.prioritize(sid, weight=200)
    p.h.prioritize(sid + 2, weight=1, depends_on=sid)  # an idle stream
    p.h_send(sid, b"after priority", end_stream=True)
    p.pump()
    assert p.v_body(sid) == b"after priority"
    assert not p.v_of(velk.Request, sid + 2)


@BOTH
def test_connection_error_goaway_reaches_h2(velk_is_client):
    p = Pair(velk_is_client)
    sid = p.open_h2_sender()
    p.v.receive_data(frame(DATA, 0, 0, b"x"))  # DATA on stream 0
    with pytest.raises(velk.RemoteProtocolError, match="^HTTP/2 protocol error$"):
        p.pump()
    events = p.h.receive_data(p.v.data_to_send())
    (t,) = [e for e in events if isinstance(e, h2.events.ConnectionTerminated)]
    assert t.error_code == h2.errors.ErrorCodes.PROTOCOL_ERROR
    assert t.last_stream_id == (0 if velk_is_client else sid)
    with pytest.raises(velk.RemoteProtocolError, match="^HTTP/2 protocol error$"):
        p.v.next_event()
    assert p.v.data_to_send() == b""




@BOTH
def test_hpack_dynamic_table_churn_from_h2(velk_is_client):
    # h2 indexes every new field; distinct values force constant eviction from
    # the 4096-byte dynamic table, and repeats hit entries at shifting indices.
    p = Pair(velk_is_client)
    expected = {}
    for i in range(150):
        fields = [(b"x-unique", b"%d-" % i + b"u" * (i * 7 % 300)),
                  (b"x-repeat", b"r%d" % (i % 5)), (b"x-n-%d" % (i % 11), b"v")]
        if velk_is_client:
            s = p.v.send_request(b"GET", b"/", b"2", [(b"host", b"example")])
            s.end_message()
            p.pump()
            p.h.send_headers(s.stream_id, [(b":status", b"200")] + fields, end_stream=True)
            sid = s.stream_id
        else:
            sid = p.h.get_next_available_stream_id()
            p.h.send_headers(sid, [(b":method", b"GET"), (b":scheme", b"http"),
                                   (b":authority", b"example"), (b":path", b"/%d" % i)] + fields,
                             end_stream=True)
        expected[sid] = fields
        p.pump()
        if not velk_is_client:
            p.v.stream(sid).send_response(204, end_stream=True)
            p.pump()
    kind = velk.Response if velk_is_client else velk.Request
    got = {e.stream_id: [f for f in e.headers if f[0] != b"host"] for e in p.v_of(kind)}
    assert got == expected
    assert not p.v_of(velk.RstStream)
