"""Session tickets, resumption and 0-RTT between velk connections in memory:
0-RTT requests answered before the handshake completes, a replayed first
flight refused, ticket nonces and lifetimes, the early_data value QUIC
allows, issue times on the caller's clock, and 0-RTT the server rejects."""

from __future__ import annotations

import pytest

import velk

from h3util import (VELK_SERVER_LIMITS, Identity, Pair, body_of,  # noqa: E402
                    encode_transport_params, of_stream)

ALLOW_EARLY = 0xFFFFFFFF


@pytest.fixture(scope="module")
def identity() -> Identity:
    return Identity()


def echo(stream: velk.Stream, request: velk.Request, body: bytes, trailers: list) -> None:
    payload = request.method + b" " + request.path + b" " + body
    stream.send_response(200, [(b"content-length", str(len(payload)).encode())])
    stream.send_data(payload)
    stream.end_message()


def issue(identity: Identity, ticket: bytes = b"ticket", *, max_early: int | None = ALLOW_EARLY,
          nonce: bytes = b"", now: int | None = None) -> tuple[Pair, velk.SessionTicket]:
    """A first connection whose server issues `ticket`; the pair (still open)
    and the ticket as its client received it."""
    first = Pair(identity)
    first.server.send_session_ticket(ticket, 3600, 0x01020304, nonce, b"", max_early, now)
    first.run()
    return first, first.client.session_tickets()[-1]


def resuming_client(identity: Identity, ticket: velk.SessionTicket, age_ms: int, *,
                    early: bool = True, limits: dict | None = None) -> dict:
    """Constructor options of a client resuming with `ticket` at `age_ms`."""
    return {"resumption": ticket, "obfuscated_ticket_age": (age_ms + ticket.age_add) % 2**32,
            "early_data": early,
            "remembered_transport_params": encode_transport_params(limits or VELK_SERVER_LIMITS)}


def first_flight(client: velk.H3Connection, requests: list[tuple[bytes, bytes]]) -> list[bytes]:
    """Queues GET requests and returns what the client sends first: its
    Initial and, when it may, the 0-RTT packets carrying them."""
    for method, path in requests:
        stream = client.send_request(method, path, b"HTTP/3", [(b"host", b"localhost")])
        stream.end_message()
    return client.data_to_send()


def requests_of(server: velk.H3Connection) -> list[velk.Request]:
    seen = []
    while (ev := server.next_event()) is not velk.NEED_DATA and ev is not velk.CONNECTION_CLOSED:
        if isinstance(ev, velk.Request):
            seen.append(ev)
    return seen


def test_zero_rtt_request_is_delivered_before_the_handshake_completes(identity):
    first, ticket = issue(identity)
    assert ticket.max_early_data_size == ALLOW_EARLY and ticket.identity == ticket.ticket
    later = Pair(identity, handshake=False, now=2_000_000,
                 client_options=resuming_client(identity, ticket, 1_000))
    for d in first_flight(later.client, [(b"GET", b"/early")]):
        later.server.receive_datagram(d, later.now)
    # The request arrived in 0-RTT: the server has it while it still waits
    # for the client's Finished.
    [request] = requests_of(later.server)
    assert request.path == b"/early"
    assert later.server._handshake_state()[0] is False
    assert later.server._resumption_state() == (True, True)
    later.server.stream(request.stream_id).send_response(204, end_stream=True)
    later.run()
    assert later.client._resumption_state() == (True, True)
    [response] = of_stream(later.cev, request.stream_id, velk.Response)
    assert response.status_code == 204


@pytest.mark.parametrize("after_acceptance", [
    "nothing",                   # the ticket entry is marked used
    "same ticket issued again",  # the mark stays when the bytes are recorded again
    "ticket evicted",            # an entry no longer held admits no 0-RTT
])
def test_a_replayed_zero_rtt_flight_is_refused(identity, after_acceptance):
    first, ticket = issue(identity, b"replayed-" + after_acceptance.encode())
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=identity.der,
                               **resuming_client(identity, ticket, 1_000))
    flight = first_flight(client, [(b"POST", b"/transfer")])
    accepting = velk.H3Connection(velk.SERVER, credentials=identity.credentials)
    for d in flight:
        accepting.receive_datagram(d, 2_000_000)
    assert [r.path for r in requests_of(accepting)] == [b"/transfer"]

    if after_acceptance == "same ticket issued again":
        # RFC 8446 §4.6.1: a nonce is never used twice on a connection; the
        # same ticket bytes with a new nonce keep their 0-RTT mark.
        with pytest.raises(velk.LocalProtocolError):
            first.server.send_session_ticket(ticket.ticket, 3600, ticket.age_add, ticket.nonce,
                                             b"", ALLOW_EARLY)
        first.server.send_session_ticket(ticket.ticket, 3600, ticket.age_add, b"", b"",
                                         ALLOW_EARLY)
    elif after_acceptance == "ticket evicted":
        others = Pair(identity)  # 64 newer tickets fill the process's store
        for i in range(64):
            others.server.send_session_ticket(b"filler-%d" % i, 60)
    first.run()

    # The same datagrams, byte for byte, to another server connection of
    # the process: no request comes out of them.
    replay = velk.H3Connection(velk.SERVER, credentials=identity.credentials)
    try:
        for d in flight:
            replay.receive_datagram(d, 2_000_000)
    except velk.RemoteProtocolError:
        pass  # a binder that no longer verifies fails the handshake
    assert requests_of(replay) == []
    assert replay._resumption_state()[1] is False


def test_each_ticket_of_a_connection_has_its_own_psk(identity):
    first = Pair(identity)
    psks = [first.server.send_session_ticket(b"t%d" % i, 60) for i in range(3)]
    psks.append(first.server.send_session_ticket(b"t3", 60, 0, b"chosen"))
    with pytest.raises(velk.LocalProtocolError):
        first.server.send_session_ticket(b"t4", 60, 0, b"chosen")
    first.run()
    tickets = first.client.session_tickets()
    assert [t.psk for t in tickets] == psks
    assert len(set(psks)) == 4
    # Without a nonce of the caller's, the connection counts.
    assert [t.nonce for t in tickets] == [bytes(7) + bytes([i]) for i in range(3)] + [b"chosen"]


@pytest.mark.parametrize("max_early, on_the_wire", [
    (None, None),
    (0, None),
    (1, ALLOW_EARLY),
    (16384, ALLOW_EARLY),
    (ALLOW_EARLY, ALLOW_EARLY),
])
def test_early_data_is_allowed_with_the_one_value_quic_knows(identity, max_early, on_the_wire):
    # RFC 9001 §4.6.1: the argument chooses; the ticket says 0xffffffff.
    _, ticket = issue(identity, b"early-%r" % max_early, max_early=max_early)
    assert ticket.max_early_data_size == on_the_wire


@pytest.mark.parametrize("lifetime, ok", [(604800, True), (604801, False), (2**32 - 1, False)])
def test_a_server_issues_no_ticket_for_more_than_seven_days(identity, lifetime, ok):
    first = Pair(identity)
    if ok:
        assert len(first.server.send_session_ticket(b"week", lifetime)) == 32
    else:
        with pytest.raises(ValueError, match="at most 604800 seconds"):
            first.server.send_session_ticket(b"week", lifetime)


class Ticket:
    """A resumption option with a lifetime of the test's choosing."""

    def __init__(self, ticket: velk.SessionTicket, lifetime: int) -> None:
        self.identity, self.psk = ticket.ticket, ticket.psk
        self.lifetime, self.age_add = lifetime, ticket.age_add


def offers_psk(identity: Identity, options: dict) -> bool:
    """Whether a client built with `options` offers its PSK: with the same
    random inputs, a client that offers nothing sends exactly what a client
    without resumption sends."""
    fixed = {"server_name": b"localhost", "server_certificate": identity.der,
             "connection_id": b"c" * 8, "random": b"r" * 32, "ephemeral_seed": b"e" * 32}
    plain = velk.H3Connection(velk.CLIENT, **fixed)
    resuming = velk.H3Connection(velk.CLIENT, **fixed, **options)
    return plain.data_to_send() != resuming.data_to_send()


@pytest.mark.parametrize("lifetime, age_ms, offered", [
    (3600, 3_599_000, True),
    (3600, 3_601_000, False),            # past its lifetime
    (2**32 - 1, 604_800_000, True),
    (2**32 - 1, 604_801_000, False),     # RFC 8446 §4.6.1: seven days at most
])
def test_a_client_offers_no_ticket_past_its_age(identity, lifetime, age_ms, offered):
    _, ticket = issue(identity, b"aged")
    options = {"resumption": Ticket(ticket, lifetime),
               "obfuscated_ticket_age": (age_ms + ticket.age_add) % 2**32, "early_data": True}
    assert offers_psk(identity, options) == offered
    # Without the age the client cannot tell, and offers the ticket.
    assert offers_psk(identity, {"resumption": Ticket(ticket, lifetime)})


@pytest.mark.parametrize("issued_at, resumes", [
    (None, False),         # the issuing connection's clock: 50 s off the client's age
    (50_000_000, True),    # the caller's own clock, given explicitly
])
def test_the_issue_time_is_on_the_callers_clock(identity, issued_at, resumes):
    # Every connection of the process reads one clock: the first connection
    # last saw `now` near 0, the ticket is issued at 50 s and presented at
    # 51 s with an age of one second.
    _, ticket = issue(identity, b"clock-%r" % issued_at, now=issued_at)
    later = Pair(identity, handshake=False, now=51_000_000,
                 client_options=resuming_client(identity, ticket, 1_000, early=False))
    later.run()
    assert later.client._handshake_state()[0]
    assert later.client._resumption_state() == (resumes, False)


@pytest.mark.parametrize("server_options, server_params", [
    ({}, {"initial_max_data": 65536}),                  # a limit shrank (RFC 9000 §7.4.1)
    ({"alpn": b"h3-other"}, None),                      # another protocol (RFC 9001 §4.6.2)
])
def test_rejected_zero_rtt_requests_are_answered_once(identity, server_options, server_params):
    # The ticket comes from a server with the default terms; the next server
    # resumes but refuses 0-RTT. The client sends its requests again in
    # 1-RTT: each is answered exactly once, bodies whole.
    _, ticket = issue(identity, b"rejected-%d" % len(server_options))
    options = resuming_client(identity, ticket, 1_000)
    if "alpn" in server_options:
        options["alpn"] = server_options["alpn"]
    later = Pair(identity, handshake=False, now=2_000_000, server_params=server_params,
                 client_options=options, server_options=server_options)
    later.on_request = echo
    bodies = {b"/a": None, b"/b": b"x" * 3000, b"/c": b"y"}
    streams = {}
    for path, body in bodies.items():
        streams[path] = later.request(b"POST" if body else b"GET", path, body).stream_id
    # What 0-RTT carried is declared lost (RFC 9001 §4.6.2), by timer once
    # the 1-RTT packets are acknowledged.
    later.run_until(lambda: sum(isinstance(e, velk.EndOfMessage) for e in later.cev) == 3)
    assert later.client._resumption_state() == (True, False)
    assert later.server._resumption_state() == (True, False)
    for path, body in bodies.items():
        sid = streams[path]
        method = b"POST" if body else b"GET"
        assert body_of(later.cev, sid) == method + b" " + path + b" " + (body or b"")
        assert len(of_stream(later.cev, sid, velk.Response)) == 1
    assert len([e for e in later.sev if isinstance(e, velk.Request)]) == 3
