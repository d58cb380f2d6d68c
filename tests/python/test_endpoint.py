"""QuicEndpoint in memory: velk clients and a server endpoint joined by
endpoint_net.Net (addresses are pack_address bytes, no sockets). Routing,
the stateless answers (Version Negotiation, Retry, stateless reset), address
validation tokens, caps, the timer heap and forgetting closed connections."""

from __future__ import annotations

import os
import tracemalloc

import pytest

import velk
from velk import QuicEndpoint, pack_address, unpack_address
from velk.endpoint import (CID_LENGTH, CONNECTION_REFUSED, MIN_RESET_TRIGGER,
                           active_connection_id_limit)

from endpoint_net import SERVER, Net, client_address
from h3util import Identity


@pytest.fixture(scope="module")
def identity() -> Identity:
    return Identity()


class Clock:
    """A wall clock the test moves (token ages)."""

    def __init__(self) -> None:
        self.t = 1_700_000_000.0

    def __call__(self) -> float:
        return self.t


def server(identity: Identity, **kw) -> QuicEndpoint:
    return QuicEndpoint({"credentials": identity.credentials}, **kw)


def first_flight(identity: Identity, **options) -> tuple[velk.H3Connection, bytes]:
    """A fresh velk client and its first Initial datagram."""
    c = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                          server_certificate=identity.der, **options)
    [d] = c.data_to_send()
    return c, d


def junk_initial(i: int, size: int = 1200, dcid: bytes | None = None) -> bytes:
    """A version-1 Initial header around a payload that authenticates nothing."""
    dcid = dcid if dcid is not None else i.to_bytes(8, "big")
    head = b"\xc3\x00\x00\x00\x01" + bytes([len(dcid)]) + dcid + b"\x08" + b"s" * 8 + b"\x00"
    body = bytes((i * 7 + k) & 0xFF for k in range(size - len(head) - 2))
    return head + (0x4000 | len(body)).to_bytes(2, "big") + body


# ---- addresses and transport parameters ------------------------------------------------------


@pytest.mark.parametrize("addr", [("127.0.0.1", 443), ("::1", 65535), ("10.2.3.4", 0)])
def test_address_bytes_round_trip(addr):
    packed = pack_address(addr)
    assert len(packed) in (6, 18) and unpack_address(packed) == addr


@pytest.mark.parametrize("params, limit", [
    (None, 2), (b"", 2),
    (bytes([0x0E, 0x01, 0x07]), 7),
    (bytes([0x04, 0x02, 0x40, 0x10, 0x0E, 0x02, 0x40, 0x20]), 32),  # after another parameter
    (bytes([0x0E, 0x04, 0x40]), 2),  # truncated
])
def test_active_connection_id_limit(params, limit):
    assert active_connection_id_limit(params) == limit


def test_peer_bytes_never_break_the_token_and_parameter_readers(identity):
    # Tokens and transport parameters come from peers: every truncation of
    # a real one and random bytes are read without an exception.
    ep = server(identity)
    addr = client_address(1)
    token = ep.make_token("retry", addr, os.urandom(8))
    params = bytes([0x04, 0x02, 0x40, 0x10, 0x0E, 0x01, 0x05])
    samples = [token[:n] for n in range(len(token))] + [params[:n] for n in range(len(params))]
    samples += [os.urandom(n % 60) for n in range(300)]
    for data in samples:
        assert ep.check_token(data, addr)[0] in ("foreign", "invalid")
        assert active_connection_id_limit(data) >= 0
    assert ep.check_token(token, addr)[0] == "retry"


# ---- routing -----------------------------------------------------------------------------


def test_requests_through_a_server_endpoint_and_shared_client_socket(identity):
    # Two client connections share one client endpoint (one socket), both
    # talk to the server endpoint: each response reaches its own connection.
    ep = server(identity)
    net = Net(ep)
    a = net.connect(client_address(1), identity)
    b = net.connect(client_address(1), identity)
    net.run_until(lambda: a._handshake_state()[1] and b._handshake_state()[1])
    sa, sb = net.get(a, b"/a"), net.get(b, b"/b")
    net.run_until(lambda: net.body(a, sa) is not None and net.body(b, sb) is not None)
    assert net.body(a, sa) == b"/a" and net.body(b, sb) == b"/b"
    assert len(ep) == 2 and ep.handshakes_in_progress == 0
    kinds = [e.kind for e in ep.events()]
    assert kinds == ["accepted", "accepted"]
    # Once confirmed, the client's first destination ID routes no more.
    assert ep.routed_connection_ids >= 2


def test_offload_batches_carry_the_same_exchange(identity):
    # The same requests moved as a socket with segmentation and receive
    # offload moves them: equal-size datagrams in one buffer, handed over
    # whole. Handshake batches (long headers) are routed datagram by
    # datagram; a response's batches go to their connection in one call.
    ep = server(identity)
    net = Net(ep)
    net.batched = True
    a = net.connect(client_address(1), identity)
    b = net.connect(client_address(1), identity)
    net.run_until(lambda: a._handshake_state()[1] and b._handshake_state()[1])
    sa, sb = net.get(a, b"/size/300000"), net.get(b, b"/b")
    net.run_until(lambda: net.body(a, sa) is not None and net.body(b, sb) is not None)
    assert net.body(a, sa) == (bytes(range(256)) * 1200)[:300000]
    assert net.body(b, sb) == b"/b"
    datagrams = sum(net.bytes.values()) // 1200
    assert net.batches < datagrams / 4, (net.batches, datagrams)


def test_a_batch_mixing_connections_reaches_each(identity):
    # Two datagrams of equal size for two different connections in one
    # buffer (a peer's socket coalesced them): each goes where it belongs.
    ep = server(identity)
    net = Net(ep)
    a = net.connect(client_address(1), identity)
    b = net.connect(client_address(1), identity)
    net.run_until(lambda: a._handshake_state()[1] and b._handshake_state()[1])
    client_ep = net.endpoints[client_address(1)]
    for conn in (a, b):
        conn.send_request(b"GET", b"/x", b"HTTP/3", [(b"host", b"localhost")]).end_message()
        client_ep.wake(conn, net.now)
    out = client_ep.datagrams_to_send()
    by_size: dict[int, list[bytes]] = {}
    for data, _ in out:
        by_size.setdefault(len(data), []).append(data)
    pair = next(v for v in by_size.values() if len(v) >= 2)
    went = ep.receive_segments(pair[0] + pair[1], len(pair[0]), client_address(1), net.now)
    assert len(went) == 2 and went[0] is not went[1]


def test_every_issued_id_routes_and_a_migrated_client_is_followed(identity):
    ep = server(identity)
    net = Net(ep)
    c = net.connect(client_address(1), identity)
    net.run_until(lambda: c._handshake_state()[1])
    [conn] = ep.connections()
    ids = conn.local_connection_ids()
    assert all(len(lid.connection_id) == CID_LENGTH for lid in ids)
    # The velk client allows velk's default active_connection_id_limit.
    limit = active_connection_id_limit(conn.peer_transport_parameters())
    assert len(ids) == min(limit, ep.max_connection_ids) > 1
    client_ep = net.endpoints[client_address(1)]
    for sequence in range(1, len(ids)):
        c.use_peer_connection_id(sequence)
        sid = net.get(c, f"/via/{sequence}".encode())
        net.run_until(lambda: net.body(c, sid) is not None)
        assert net.body(c, sid) == f"/via/{sequence}".encode()
    # A new address (the client's NAT rebinds): the server follows once
    # the path is validated.
    moved = client_address(2)
    net.rewrite = lambda src, dst, data: (moved if src == client_address(1) else src, data)
    net.endpoints[moved] = client_ep
    sid = net.get(c, b"/after-rebinding")
    net.run_until(lambda: net.body(c, sid) is not None and ep.peer_address(conn) == moved)
    assert net.body(c, sid) == b"/after-rebinding"


@pytest.mark.parametrize("steps_before", [4, 8])
def test_rebinding_mid_transfer_with_the_old_path_gone(identity, steps_before):
    # The client's address changes while a response is on its way and
    # nothing sent to the old address arrives any more: the window is full
    # of packets that will never be acknowledged. The server still
    # validates the new path, moves to it and completes the response.
    ep = server(identity)
    net = Net(ep)
    old, new = client_address(1), client_address(2)
    c = net.connect(old, identity)
    net.run_until(lambda: c._handshake_state()[1])
    [conn] = ep.connections()
    sid = net.get(c, b"/size/2000000")
    for _ in range(steps_before):
        net.step()
        net.now += 100
    assert net.body(c, sid) is None
    net.endpoints[new] = net.endpoints[old]
    net.rewrite = lambda src, dst, data: None if dst == old else (new if src == old else src, data)
    net.run_until(lambda: net.body(c, sid) is not None, rounds=400)
    assert len(net.body(c, sid) or b"") == 2000000
    assert ep.peer_address(conn) == new


# ---- stateless answers -------------------------------------------------------------------


def short_header(dcid: bytes, size: int) -> bytes:
    return b"\x41" + dcid + os.urandom(size - 1 - len(dcid))


def long_header(first: int, version: int, size: int, dcid: bytes = b"d" * 8) -> bytes:
    head = bytes([first]) + version.to_bytes(4, "big") + bytes([len(dcid)]) + dcid + b"\x04scid"
    return head + b"\x00" * (size - len(head))


@pytest.mark.parametrize("name, datagram, answer", [
    ("empty", b"", None),
    ("garbage", b"\x00" * 1300, None),
    ("truncated long header", b"\xc3\x00\x00\x00\x01\x08abc", None),
    ("initial, 1199 bytes", junk_initial(1, 1199), None),
    ("initial, 7-byte destination ID", junk_initial(1, 1200, b"1234567"), None),
    ("initial that authenticates nothing", junk_initial(1), None),
    ("handshake for no connection", long_header(0xE0, 1, 1200), None),
    ("0-RTT for no connection", long_header(0xD0, 1, 1200), None),
    ("version negotiation", long_header(0xC0, 0, 1200), None),
    ("unknown version, 1200 bytes", long_header(0xC0, 0x1A2A3A4A, 1200), "version negotiation"),
    ("unknown version, 1199 bytes", long_header(0xC0, 0x1A2A3A4A, 1199), None),
    ("short header, unknown ID", short_header(b"u" * 8, 200), "reset"),
    ("short header, 44 bytes", short_header(b"u" * 8, 44), "reset"),
    ("short header, 43 bytes", short_header(b"u" * 8, 43), "reset"),
    ("short header, 22 bytes", short_header(b"u" * 8, MIN_RESET_TRIGGER), "reset"),
    ("short header, 21 bytes", short_header(b"u" * 8, MIN_RESET_TRIGGER - 1), None),
    ("short header, 5 bytes", b"\x41abcd", None),
])
def test_datagrams_that_match_no_connection(identity, name, datagram, answer):
    ep = server(identity)
    net = Net(ep)
    out = net.send_raw(client_address(1), datagram)
    assert len(ep) == 0 and ep.routed_connection_ids == 0 and ep.next_timeout() is None
    if answer is None:
        assert out == []
        return
    [(packet, to)] = out
    assert to == client_address(1)
    if answer == "version negotiation":
        # RFC 9000 §17.2.1: the IDs echoed swapped, version 0, version 1 offered.
        assert packet == b"\xc0" + b"\x00" * 4 + b"\x04scid" + b"\x08" + b"d" * 8 + b"\x00\x00\x00\x01"
    else:
        # RFC 9000 §10.3: looks like a short header, smaller than its trigger
        # (one byte smaller up to 43 bytes), at least 21 bytes, ends with the
        # ID's token.
        assert packet[0] & 0xC0 == 0x40
        assert 21 <= len(packet) < len(datagram)
        if len(datagram) <= 43:
            assert len(packet) == len(datagram) - 1
        assert packet[-16:] == ep.reset_token(b"u" * 8)


def test_stateless_resets_are_rate_limited(identity):
    ep = server(identity, reset_rate=10.0, reset_burst=5)
    net = Net(ep)
    sent = sum(len(net.send_raw(client_address(i), short_header(os.urandom(8), 100)))
               for i in range(50))
    assert sent == 5 and ep.stats.resets_rate_limited == 45
    net.now += 1_000_000  # one second: ten more
    sent = sum(len(net.send_raw(client_address(i), short_header(os.urandom(8), 100)))
               for i in range(50))
    assert sent == 5  # the bucket holds at most the burst


def test_a_restarted_endpoint_resets_the_connections_of_its_predecessor(identity):
    secret = os.urandom(32)
    ep = server(identity, secret=secret)
    net = Net(ep)
    c = net.connect(client_address(1), identity)
    net.run_until(lambda: c._handshake_state()[1])
    # The server restarts with the same secret and knows no connection.
    net.server = net.endpoints[SERVER] = server(identity, secret=secret)
    net.get(c, b"/")
    net.run_until(lambda: c.is_closed())
    info = c.close_info()
    assert info is not None and info.cause == "stateless_reset"
    # A restart with another secret makes tokens the client does not know.
    net2 = Net(server(identity))
    c2 = net2.connect(client_address(1), identity)
    net2.run_until(lambda: c2._handshake_state()[1])
    net2.server = net2.endpoints[SERVER] = server(identity)
    net2.get(c2, b"/")
    net2.run()
    assert not c2.is_closed()


# ---- Retry and tokens --------------------------------------------------------------------


def test_retry_always_round_trip_then_new_token_skips_it(identity):
    clock = Clock()
    ep = server(identity, retry="always", wall_clock=clock)
    net = Net(ep)
    c = net.connect(client_address(1), identity)
    net.run_until(lambda: c._handshake_state()[1] and bool(c.validation_tokens()))
    assert ep.stats.retries == 1
    sid = net.get(c, b"/x")
    net.run_until(lambda: net.body(c, sid) is not None)
    [token] = c.validation_tokens()
    # A returning client from another port of the same host: no Retry.
    c2 = net.connect(client_address(7), identity, validation_token=token)
    net.run_until(lambda: c2._handshake_state()[1])
    assert ep.stats.retries == 1
    # From another host the token is worth nothing: a Retry again.
    c3 = net.connect(client_address(8, host="10.9.9.9"), identity, validation_token=token)
    net.run_until(lambda: c3._handshake_state()[1])
    assert ep.stats.retries == 2


def tamper(token: bytes, at: int) -> bytes:
    return token[:at] + bytes([token[at] ^ 1]) + token[at + 1:]


@pytest.mark.parametrize("case, outcome", [
    ("valid", "accepted"),
    ("other port", "dropped"),
    ("expired", "dropped"),
    ("tampered tag", "dropped"),
    ("tampered time", "dropped"),
    ("tampered original ID", "dropped"),
    ("new token, valid", "accepted"),
    ("new token, other port", "accepted"),
    ("new token, other host", "retry"),
    ("new token, expired", "retry"),
    ("new token, tampered", "retry"),
    ("foreign", "retry"),
])
def test_tokens_in_initials(identity, case, outcome):
    # Under "always" an Initial is accepted only with a good token; a bad
    # Retry token is dropped (RFC 9000 §8.1.2), a bad NEW_TOKEN token counts
    # as none and gets a Retry (§8.1.3).
    clock = Clock()
    ep = server(identity, retry="always", wall_clock=clock)
    addr = client_address(1)
    cid = os.urandom(8)
    if case.startswith("new token"):
        token = ep.make_token("new_token", addr)
    elif case == "foreign":
        token = os.urandom(40)
    else:
        token = ep.make_token("retry", addr, os.urandom(8))
    source = addr
    if case.endswith("other port"):
        source = client_address(2)
    elif case.endswith("other host"):
        source = client_address(1, host="10.3.3.3")
    elif case.endswith("expired"):
        clock.t += (ep.new_token_lifetime if case.startswith("new") else ep.retry_token_lifetime) + 1
    elif case.endswith("tampered tag") or case == "new token, tampered":
        token = tamper(token, len(token) - 1)
    elif case.endswith("tampered time"):
        token = tamper(token, 8)
    elif case.endswith("tampered original ID"):
        token = tamper(token, 11)
    _, datagram = first_flight(identity, connection_id=cid, validation_token=token)
    out = Net(ep).send_raw(source, datagram)
    if outcome == "accepted":
        assert len(ep) == 1 and ep.stats.retries == 0 and out
    elif outcome == "retry":
        assert len(ep) == 0 and ep.stats.retries == 1
        [(packet, _)] = out
        assert packet[0] & 0xF0 == 0xF0
    else:
        assert len(ep) == 0 and out == [] and ep.stats.invalid_tokens == 1


def test_retry_token_carries_the_original_destination_id(identity):
    # The connection made after a Retry reports the client's first ID as
    # original_destination_connection_id: the velk client checks it, so a
    # completed handshake shows the binding held.
    ep = server(identity, retry="always")
    net = Net(ep)
    c = net.connect(client_address(1), identity)
    net.run_until(lambda: c._handshake_state()[1])
    assert ep.stats.retries == 1 and not c.is_closed()


def test_retry_by_threshold_of_handshakes_in_progress(identity):
    ep = server(identity, retry=2)
    net = Net(ep)
    for i in range(2):  # two handshakes that never go on
        _, d = first_flight(identity)
        assert net.send_raw(client_address(i), d)
    assert ep.handshakes_in_progress == 2 and ep.stats.retries == 0
    _, d = first_flight(identity)
    [(packet, _)] = net.send_raw(client_address(5), d)
    assert packet[0] & 0xF0 == 0xF0 and len(ep) == 2
    # A real client gets through its Retry.
    c = net.connect(client_address(6), identity)
    net.run_until(lambda: c._handshake_state()[1])
    assert ep.stats.retries == 2 and len(ep) == 3


def test_a_validated_client_beyond_the_caps(identity):
    # The handshake table is full of half-open handshakes: a client that
    # proved its address takes the place of the oldest one. When every
    # connection is established, it is refused (CONNECTION_REFUSED).
    ep = server(identity, max_handshakes=3, max_connections=3)
    net = Net(ep)
    for i in range(5):
        _, d = first_flight(identity)
        net.send_raw(client_address(i), d)
    assert len(ep) == 3 and ep.stats.retries == 2
    c = net.connect(client_address(10), identity)
    net.run_until(lambda: c._handshake_state()[1])
    assert ep.stats.evicted == 1 and len(ep) == 3
    # Fill the table with established connections.
    clients = [net.connect(client_address(20 + i), identity) for i in range(2)]
    net.run_until(lambda: all(x._handshake_state()[1] for x in clients))
    assert ep.handshakes_in_progress == 0 and len(ep) == 3
    late = net.connect(client_address(30), identity)
    net.run_until(lambda: late.is_closed())
    info = late.close_info()
    assert info is not None and info.error_code == CONNECTION_REFUSED and not info.is_application
    assert len(ep) == 3 and ep.stats.refused >= 1


# ---- amplification, timers, forgetting ---------------------------------------------------


def test_unvalidated_client_gets_at_most_three_times_its_bytes(identity):
    # RFC 9000 §8.1: before the address is validated, the server sends at
    # most three times what it received, retransmissions included.
    ep = server(identity)
    net = Net(ep)
    c = net.connect(client_address(1), identity)
    lost_replies = {"on": True}
    net.rewrite = lambda src, dst, data: None if src == SERVER and lost_replies["on"] else (src, data)
    net.run()
    for _ in range(6):  # the server's probes fire; the client hears nothing
        due = ep.next_timeout()
        if due is None:
            break
        net.now = due
        ep.handle_timeout(net.now)
        net.run()
    received = net.bytes[(client_address(1), SERVER)]
    sent = net.bytes[(SERVER, client_address(1))]
    assert 0 < sent <= 3 * received
    assert not c.is_closed()


def test_timer_heap_tracks_connections_without_growing(identity):
    ep = server(identity)
    net = Net(ep)
    clients = [net.connect(client_address(i), identity,
                           transport_params={"max_idle_timeout": 2000 + 100 * i})
               for i in range(6)]
    net.run_until(lambda: all(c._handshake_state()[1] for c in clients))
    conns = list(ep.connections())
    assert ep.next_timeout() == min(t for c in conns if (t := c.next_timeout()) is not None)
    for _ in range(300):  # many rearms, few pops
        for c in clients:
            net.get(c, b"/")
        net.run()
    assert len(ep._heap) <= max(64, 4 * len(ep))
    # The idle timers close every connection; after the draining period the
    # endpoint holds nothing.
    net.run_until(lambda: len(ep) == 0, rounds=500)
    assert ep.routed_connection_ids == 0 and ep.next_timeout() is None
    assert [e.kind for e in ep.events()].count("closed") == 6


def test_closed_connection_is_forgotten_after_draining(identity):
    ep = server(identity, drain_period=500_000)
    net = Net(ep)
    c = net.connect(client_address(1), identity)
    net.run_until(lambda: c._handshake_state()[1])
    [conn] = ep.connections()
    c.close(error_code=0x100)
    net.endpoints[client_address(1)].wake(c, net.now)
    net.run()
    assert conn.is_closed() and len(ep) == 1  # draining: still routed
    closed_at = net.now
    net.run_until(lambda: len(ep) == 0)
    assert net.now - closed_at <= 500_000 + 200
    assert ep.routed_connection_ids == 0
    # Its ID is unknown now: a short header to it gets a stateless reset.
    [(packet, _)] = net.send_raw(client_address(1), short_header(b"\x00" * 8, 100))
    assert len(packet) < 100


# ---- floods ------------------------------------------------------------------------------


def test_initial_flood_costs_bounded_memory_and_a_client_still_connects(identity):
    # Thousands of Initials with distinct IDs from distinct ports: junk that
    # authenticates nothing leaves nothing; real first flights beyond the
    # handshake cap get Retries. A real client still connects.
    ep = server(identity, max_handshakes=64)
    net = Net(ep)
    tracemalloc.start()
    try:
        for i in range(3000):
            net.send_raw(client_address(i % 60000, host=f"10.{i >> 16}.{(i >> 8) & 255}.{i & 255}"),
                         junk_initial(i))
        for i in range(200):
            _, d = first_flight(identity)
            net.send_raw(client_address(i, host="10.200.0.1"), d)
        base, _ = tracemalloc.get_traced_memory()
        for i in range(200, 600):
            _, d = first_flight(identity)
            net.send_raw(client_address(i, host="10.200.0.1"), d)
        grown, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(ep) == 64 and ep.handshakes_in_progress == 64
    assert ep.stats.retries == 600 - 64
    # 400 more first flights past the cap cost no per-client state.
    assert grown - base < 200_000
    c = net.connect(client_address(1, host="10.250.0.1"), identity)
    net.run_until(lambda: c._handshake_state()[1])
    assert not c.is_closed()
