"""HTTP/1.1 interop with h11 as an independent peer, in memory, both directions."""

import pytest

import velk

from peers import require_module

h11 = require_module("h11")


# ---------------------------------------------------------------- helpers

def velk_events(conn):
    out = []
    while True:
        ev = conn.next_event()
        if ev is velk.NEED_DATA or ev is velk.CONNECTION_CLOSED:
            return out, ev
        out.append(ev)


def h11_events(conn):
    out = []
    while True:
        ev = conn.next_event()
        if ev in (h11.NEED_DATA, h11.PAUSED):
            return out
        out.append(ev)
        if isinstance(ev, h11.ConnectionClosed):
            return out


def velk_body(events):
    return b"".join(e.data for e in events if isinstance(e, velk.Data))


def h11_body(events):
    return b"".join(bytes(e.data) for e in events if isinstance(e, h11.Data))


# ------------------------------------------------ our client -> h11 server

class H11Server:
    def __init__(self):
        self.conn = h11.Connection(h11.SERVER)

    def feed(self, data):
        self.conn.receive_data(data)
        return h11_events(self.conn)

    def reply(self, status, headers, body_parts=(), trailers=()):
        out = self.conn.send(h11.Response(status_code=status, headers=list(headers)))
        for part in body_parts:
            out += self.conn.send(h11.Data(data=part))
        out += self.conn.send(h11.EndOfMessage(headers=list(trailers)))
        return out

    def next_cycle(self):
        self.conn.start_next_cycle()


def test_client_keepalive_against_h11_server():
    server = H11Server()
    client = velk.H1Connection(velk.CLIENT)
    for i in range(3):
        body = b"x" * (i * 1000)
        client.send_request(b"POST", b"/up/%d" % i, b"1.1",
                            [(b"Host", b"h11"), (b"Content-Length", str(len(body)).encode())])
        if body:
            client.send_data(body)
        client.end_message()
        got = server.feed(client.data_to_send())
        assert isinstance(got[0], h11.Request) and got[0].target == b"/up/%d" % i
        assert h11_body(got) == body and isinstance(got[-1], h11.EndOfMessage)
        client.receive_data(server.reply(200, [(b"Content-Length", b"2")], [b"ok"]))
        events, tail = velk_events(client)
        assert [type(e) for e in events] == [velk.Response, velk.Data, velk.EndOfMessage]
        assert events[0].status_code == 200 and velk_body(events) == b"ok"
        assert not client.should_close()
        client.start_next_cycle()
        server.next_cycle()


def test_client_chunked_with_trailers_both_ways():
    server = H11Server()
    client = velk.H1Connection(velk.CLIENT)
    client.send_request(b"POST", b"/", b"1.1", [(b"Host", b"h"), (b"Transfer-Encoding", b"chunked")])
    client.send_data(b"hello ")
    client.send_data(b"world")
    client.end_message([(b"X-Sum", b"11")])
    got = server.feed(client.data_to_send())
    assert h11_body(got) == b"hello world"
    assert list(got[-1].headers) == [(b"x-sum", b"11")]
    client.receive_data(server.reply(200, [(b"Transfer-Encoding", b"chunked")],
                                     [b"a" * 100, b"b" * 7], [(b"X-T", b"1")]))
    events, _ = velk_events(client)
    assert velk_body(events) == b"a" * 100 + b"b" * 7
    assert events[-1].trailers == [(b"X-T", b"1")]  # h11 keeps the case it was given


@pytest.mark.parametrize("status", [204, 304])
def test_client_bodiless_statuses(status):
    server = H11Server()
    client = velk.H1Connection(velk.CLIENT)
    client.send_request(b"GET", b"/", b"1.1", [(b"Host", b"h")])
    client.end_message()
    server.feed(client.data_to_send())
    client.receive_data(server.reply(status, []))
    events, _ = velk_events(client)
    assert [type(e) for e in events] == [velk.Response, velk.EndOfMessage]
    assert events[0].status_code == status


def test_client_head_ignores_content_length():
    server = H11Server()
    client = velk.H1Connection(velk.CLIENT)
    client.send_request(b"HEAD", b"/", b"1.1", [(b"Host", b"h")])
    client.end_message()
    server.feed(client.data_to_send())
    client.receive_data(server.reply(200, [(b"Content-Length", b"1234")]))
    events, _ = velk_events(client)
    assert [type(e) for e in events] == [velk.Response, velk.EndOfMessage]
    client.start_next_cycle()


def test_client_expect_100_continue():
    server = H11Server()
    client = velk.H1Connection(velk.CLIENT)
    client.send_request(b"PUT", b"/", b"1.1",
                        [(b"Host", b"h"), (b"Expect", b"100-continue"), (b"Content-Length", b"3")])
    got = server.feed(client.data_to_send())
    assert isinstance(got[0], h11.Request)
    interim = server.conn.send(h11.InformationalResponse(status_code=100, headers=[]))
    client.receive_data(interim)
    events, _ = velk_events(client)
    assert len(events) == 1 and events[0].status_code == 100
    client.send_data(b"abc")
    client.end_message()
    assert h11_body(server.feed(client.data_to_send())) == b"abc"
    client.receive_data(server.reply(201, [(b"Content-Length", b"0")]))
    events, _ = velk_events(client)
    assert events[0].status_code == 201


def test_client_close_delimited_response():
    server = H11Server()
    client = velk.H1Connection(velk.CLIENT)
    client.send_request(b"GET", b"/", b"1.0", [(b"Host", b"h")])
    client.end_message()
    server.feed(client.data_to_send())
    # h11 answers an HTTP/1.0 client without framing: the body runs to close.
    raw = server.reply(200, [], [b"until ", b"close"])
    assert b"content-length" not in raw.lower() and b"chunked" not in raw.lower()
    client.receive_data(raw)
    events, tail = velk_events(client)
    assert velk_body(events) == b"until close" and tail is velk.NEED_DATA
    client.receive_data(b"")
    events, _ = velk_events(client)
    assert isinstance(events[-1], velk.EndOfMessage)
    assert client.should_close()


# ------------------------------------------------ h11 client -> our server

def serve(server, raw):
    server.receive_data(raw)
    return velk_events(server)[0]


def test_h11_client_keepalive_and_pipelining():
    client = h11.Connection(h11.CLIENT)
    server = velk.H1Connection(velk.SERVER)
    for i in range(3):
        raw = client.send(h11.Request(method="GET", target=f"/k{i}",
                                      headers=[("Host", "velk"), ("Accept", "*/*")]))
        raw += client.send(h11.EndOfMessage())
        events = serve(server, raw)
        assert len(events) == 1 and events[0].end_stream and events[0].target == b"/k%d" % i
        assert events[0].headers.get(b"accept") == b"*/*"
        server.send_response(200, [(b"Content-Length", b"3")])
        server.send_data(b"abc")
        server.end_message()
        client.receive_data(server.data_to_send())
        got = h11_events(client)
        assert got[0].status_code == 200 and h11_body(got) == b"abc"
        assert isinstance(got[-1], h11.EndOfMessage)
        client.start_next_cycle()
        server.start_next_cycle()


def test_h11_client_chunked_upload_with_trailers_and_chunked_reply():
    client = h11.Connection(h11.CLIENT)
    server = velk.H1Connection(velk.SERVER)
    raw = client.send(h11.Request(method="POST", target="/echo",
                                  headers=[("Host", "velk"), ("Transfer-Encoding", "chunked")]))
    raw += client.send(h11.Data(data=b"part1-"))
    raw += client.send(h11.Data(data=b"part2"))
    raw += client.send(h11.EndOfMessage(headers=[("X-Check", "yes")]))
    events = serve(server, raw)
    assert velk_body(events) == b"part1-part2"
    assert events[-1].trailers == [(b"X-Check", b"yes")] or events[-1].trailers == [(b"x-check", b"yes")]
    server.send_response(200, [(b"Transfer-Encoding", b"chunked")])
    server.send_data(b"reply")
    server.end_message([(b"X-Done", b"1")])
    client.receive_data(server.data_to_send())
    got = h11_events(client)
    assert h11_body(got) == b"reply"
    assert list(got[-1].headers) == [(b"x-done", b"1")]


def test_h11_client_head_and_bodiless_statuses():
    for method, status in [("HEAD", 200), ("GET", 204), ("GET", 304)]:
        client = h11.Connection(h11.CLIENT)
        server = velk.H1Connection(velk.SERVER)
        raw = client.send(h11.Request(method=method, target="/", headers=[("Host", "v")]))
        raw += client.send(h11.EndOfMessage())
        serve(server, raw)
        fields = [(b"Content-Length", b"10")] if status == 200 else []
        server.send_response(status, fields)
        server.end_message()
        client.receive_data(server.data_to_send())
        got = h11_events(client)
        assert got[0].status_code == status and isinstance(got[-1], h11.EndOfMessage)
        assert h11_body(got) == b""


def test_h11_client_expect_continue():
    client = h11.Connection(h11.CLIENT)
    server = velk.H1Connection(velk.SERVER)
    raw = client.send(h11.Request(method="PUT", target="/", headers=[
        ("Host", "v"), ("Expect", "100-continue"), ("Content-Length", "4")]))
    events = serve(server, raw)
    assert events[0].expect_continue
    server.send_informational(100)
    client.receive_data(server.data_to_send())
    got = h11_events(client)
    assert isinstance(got[0], h11.InformationalResponse) and got[0].status_code == 100
    events = serve(server, client.send(h11.Data(data=b"body")) + client.send(h11.EndOfMessage()))
    assert velk_body(events) == b"body" and isinstance(events[-1], velk.EndOfMessage)


def test_h11_client_connection_close():
    client = h11.Connection(h11.CLIENT)
    server = velk.H1Connection(velk.SERVER)
    raw = client.send(h11.Request(method="GET", target="/", headers=[("Host", "v"), ("Connection", "close")]))
    raw += client.send(h11.EndOfMessage())
    serve(server, raw)
    assert server.should_close()
    server.send_response(200, [(b"Content-Length", b"0")])
    server.end_message()
    client.receive_data(server.data_to_send())
    got = h11_events(client)
    assert got[0].status_code == 200
    assert (b"connection", b"close") in list(got[0].headers)


def test_server_response_without_framing_is_readable_by_h11():
    # A 200 without Content-Length or Transfer-Encoding gets Content-Length: 0,
    # so a keep-alive peer does not wait for the connection to close.
    client = h11.Connection(h11.CLIENT)
    server = velk.H1Connection(velk.SERVER)
    raw = client.send(h11.Request(method="GET", target="/", headers=[("Host", "v")]))
    raw += client.send(h11.EndOfMessage())
    serve(server, raw)
    server.send_response(200, [(b"X-A", b"1")])
    server.end_message()
    out = server.data_to_send()
    assert out.endswith(b"X-A: 1\r\nContent-Length: 0\r\n\r\n")
    client.receive_data(out)
    got = h11_events(client)
    assert isinstance(got[-1], h11.EndOfMessage)
    client.start_next_cycle()
