"""Batched datagrams of H3Connection in memory: data_to_send_segmented groups
the queue into buffers of equal-size segments (the UDP_SEGMENT rule) and
receive_datagrams feeds a buffer of segments back, each as receive_datagram
would take it."""

import pytest

import velk

from h3util import Identity, Pair, body_of  # noqa: E402

SERVER_ADDRESS = b"192.0.2.1:443"
HOME = b"198.51.100.7:4433"
MOVED = b"198.51.100.7:5000"
FAR = b"203.0.113.9:7000"


@pytest.fixture(scope="module")
def identity() -> Identity:
    return Identity()


def split(buffer: bytes, segment_size: int) -> list[bytes]:
    return [buffer[i:i + segment_size] for i in range(0, len(buffer), segment_size)]


def regroup(datagrams: list[tuple[bytes, bytes | None]], max_segments: int = 64
            ) -> list[tuple[bytes, int, bytes | None]]:
    """The batches the rule gives for datagrams in queue order: each as long
    as it may be, a shorter datagram ending its batch."""
    out: list[tuple[bytes, int, bytes | None]] = []
    i = 0
    while i < len(datagrams):
        first, peer = datagrams[i]
        seg, parts = len(first), [first]
        i += 1
        while (i < len(datagrams) and len(parts) < max_segments
               and datagrams[i][1] == peer and 0 < len(datagrams[i][0]) <= seg
               and sum(map(len, parts)) + len(datagrams[i][0]) <= 65000
               and len(parts[-1]) == seg):
            parts.append(datagrams[i][0])
            i += 1
        out.append((b"".join(parts), seg, peer))
    return out


def check_batches(batches, max_segments: int = 64) -> list[tuple[bytes, bytes | None]]:
    """Checks the segmentation rule and returns the datagrams in order."""
    datagrams = []
    for buffer, seg, peer in batches:
        parts = split(buffer, seg)
        assert len(parts) <= max_segments and len(buffer) <= max(65000, seg)
        assert all(len(p) == seg for p in parts[:-1]) and 0 < len(parts[-1]) <= seg
        datagrams += [(p, peer) for p in parts]
    assert regroup(datagrams, max_segments) == batches
    return datagrams


class BatchPair(Pair):
    """A Pair whose datagrams travel as batches both ways."""

    def __init__(self, identity: Identity, max_segments: int = 64, **kw) -> None:
        self.max_segments = max_segments
        self.batches: list[tuple[str, int, int]] = []  # (sender, segments, segment size)
        super().__init__(identity, **kw)

    def run(self, limit: int = 100_000) -> None:
        for _ in range(limit):
            moved = False
            for src, dst, sink, name in ((self.client, self.server, self.sev, "client"),
                                         (self.server, self.client, self.cev, "server")):
                batches = src.data_to_send_segmented(self.max_segments)
                check_batches(batches, self.max_segments)
                for buffer, seg, _ in batches:
                    self.batches.append((name, len(split(buffer, seg)), seg))
                    dst.receive_datagrams(buffer, seg, self.now)
                    self._drain(dst, sink)
                    self.datagrams += len(split(buffer, seg))
                    moved = True
            if not moved:
                return
            self.now += 100
        raise AssertionError("the exchange did not settle")


def respond_small(stream, req, body, trailers):
    stream.send_response(200, [])
    stream.send_data(b"s" * 3000)
    stream.end_message()


def respond_big(stream, req, body, trailers):
    stream.send_response(200, [])
    stream.send_data(bytes(range(256)) * 1000 + body)
    stream.end_message()


@pytest.mark.parametrize("max_segments", [1, 7, 64])
def test_transfer_through_batches_loses_nothing(identity, max_segments):
    p = BatchPair(identity, max_segments=max_segments,
                  client_params={"initial_max_data": 1 << 20,
                                 "initial_max_stream_data_bidi_local": 1 << 20})
    p.on_request = respond_big
    body = b"q" * 20_000
    s = p.request(b"POST", b"/", body)
    p.run()
    assert body_of(p.cev, s.stream_id) == bytes(range(256)) * 1000 + body
    # A datagram cut, reordered or fused wrongly would fail to open and be
    # declared lost.
    for conn in (p.client, p.server):
        assert conn._recovery_stats()["packets_lost"] == 0
    largest = max(n for _, n, _ in p.batches)
    assert largest <= max_segments and (largest > 1) == (max_segments > 1)


def test_batches_keep_peer_addresses_apart(identity):
    p = Pair(identity)
    p.on_request = respond_small
    p.request(b"GET", b"/")
    # The request arrives from HOME; before the server's answer is drained,
    # the client probes from MOVED and then FAR, which the server answers
    # there.
    for d in p.client.data_to_send():
        p.server.receive_datagram(d, p.now, HOME)
        p._drain(p.server, p.sev)
    for address, data in ((MOVED, b"m" * 8), (FAR, b"f" * 8)):
        p.client.challenge_path(SERVER_ADDRESS, data)
        for d in p.client.data_to_send():
            p.server.receive_datagram(d, p.now, address)
            p._drain(p.server, p.sev)
    datagrams = check_batches(p.server.data_to_send_segmented())
    peers = [peer for _, peer in datagrams]
    assert {HOME, MOVED, FAR} <= set(peers)
    assert p.server.data_to_send_segmented() == []


@pytest.mark.parametrize("max_segments, error, message", [
    (0, ValueError, "max_segments must be between 1 and 64"),
    (65, ValueError, "max_segments must be between 1 and 64"),
    (-1, ValueError, "max_segments must be between 1 and 64"),
    (2**64 + 5, OverflowError, None),
    ("8", TypeError, None)])
def test_max_segments_out_of_range(identity, max_segments, error, message):
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=identity.der)
    with pytest.raises(error, match=message):
        client.data_to_send_segmented(max_segments)
    # The refused call drained nothing: the first flight is still there.
    assert client.data_to_send_segmented()


def test_empty_queue_and_a_server_before_its_first_datagram(identity):
    p = Pair(identity)
    assert p.client.data_to_send_segmented() == []
    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials)
    assert server.data_to_send_segmented() == []


def test_first_flight_is_one_batch_of_full_size_initials(identity):
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=identity.der)
    batches = client.data_to_send_segmented()
    datagrams = check_batches(batches)
    assert all(len(d) == 1200 and peer is None for d, peer in datagrams)
    assert len(batches) == 1


# receive_datagrams: how a GRO buffer is cut. Each case: the segment size
# given, relative to the client's first datagram (1200 bytes).
@pytest.mark.parametrize("segment_size", [0, 1200, 1201, 5000])
def test_receive_single_datagram_buffer(identity, segment_size):
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=identity.der)
    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials)
    first = client.data_to_send()
    server.receive_datagrams(first[0], segment_size, 1_000)
    for d in first[1:]:
        server.receive_datagram(d, 1_000)
    assert server.data_to_send()  # the server's flight answers a whole Initial


def test_receive_batch_with_short_last_segment(identity):
    """A batch of the server's handshake flight cut at the segment size,
    the last piece shorter, gives the same handshake as one call each."""
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=identity.der)
    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials)
    now = 1_000
    for _ in range(10):
        moved = False
        for src, dst in ((client, server), (server, client)):
            for buffer, seg, _ in src.data_to_send_segmented():
                dst.receive_datagrams(buffer, seg, now)
                moved = True
        if not moved:
            break
        now += 1_000
    assert client._handshake_state()[1] and server._handshake_state()[1]


def test_receive_errors_match_receive_datagram(identity):
    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials)
    # A short header cannot start a server connection: the same error as
    # receive_datagram, and the server still waits for its first datagram.
    with pytest.raises(velk.RemoteProtocolError,
                       match="the first HTTP/3 datagram must be a long-header Initial"):
        server.receive_datagrams(b"\x40" + b"\x00" * 40, 20, 1_000)
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=identity.der)
    first = client.data_to_send()
    server.receive_datagrams(b"".join(first), 1200, 1_000)
    assert server.data_to_send()
    with pytest.raises(TypeError):
        server.receive_datagrams("text", 1200)
    with pytest.raises(TypeError):
        server.receive_datagrams(b"x", None)
    with pytest.raises(TypeError):
        server.receive_datagrams(b"x", 1, 0, "addr")


def test_receive_after_close_raises(identity):
    p = Pair(identity)
    p.client.close()
    p.client.data_to_send()
    with pytest.raises(velk.RemoteProtocolError):
        p.client.receive_datagrams(b"\x40" * 100, 50, p.now)


def test_segments_carry_the_peer_address(identity):
    """Every segment is received from the given address, as receive_datagram
    with that address would record it."""
    p = Pair(identity)
    p.request(b"GET", b"/")
    batches = p.client.data_to_send_segmented()
    for buffer, seg, _ in batches:
        p.server.receive_datagrams(buffer, seg, p.now, MOVED)
    p.server.challenge_path(FAR, b"c" * 8)
    peers = {peer for _, _, peer in p.server.data_to_send_segmented()}
    assert MOVED in peers
