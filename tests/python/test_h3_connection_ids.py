"""Connection IDs and paths of H3Connection: the IDs a server issues and
a client retires, the peer IDs a client switches to, path challenges, and
a server following its client to a new address (NAT rebinding, migration
with a new connection ID) while an address it cannot validate never gets
more than three times what came from it. Two velk connections in memory,
the caller's opaque peer_address keys standing in for socket addresses."""

import pytest

import velk
from velk.results import LocalConnectionId

from h3util import Identity, Pair  # noqa: E402
from peers import require_module  # noqa: E402

SERVER_ADDRESS = b"192.0.2.1:443"
HOME = b"198.51.100.7:4433"
MOVED = b"198.51.100.7:5000"
SPOOFED = b"203.0.113.66:9999"
TOKEN = b"t" * 16
INVALID_SEQUENCE = ("invalid local connection id sequence, retire_prior_to, value, or active "
                    "connection id limit")
UNKNOWN_PEER_ID = "unknown or retired peer connection id sequence"


@pytest.fixture(scope="module")
def identity() -> Identity:
    return Identity()


class Net(Pair):
    """A velk client and server. The server sees the client's datagrams come
    from `client_address`; what it sends to an address in `dead` is lost.
    Every server datagram is logged as (peer_address, size), every client
    datagram as (address it arrived from, size)."""

    def __init__(self, identity: Identity, *, client_params: dict | None = None) -> None:
        self.client_address = HOME
        self.dead: set[bytes] = set()
        self.drop_server_datagrams = 0  # the next this many are lost
        self.server_log: list[tuple[bytes | None, int]] = []
        self.client_log: list[tuple[bytes, int]] = []
        super().__init__(identity, client_params=client_params, handshake=False)
        self.run()

    def step(self) -> bool:
        moved = False
        for d in self.client.data_to_send():
            self.client_log.append((self.client_address, len(d)))
            self.server.receive_datagram(d, self.now, self.client_address)
            self._drain(self.server, self.sev)
            moved = True
        for out in self.server.data_to_send_with_addresses():
            moved = True
            self.server_log.append((out.peer_address, len(out.data)))
            if out.peer_address in self.dead or self.drop_server_datagrams:
                self.drop_server_datagrams = max(0, self.drop_server_datagrams - 1)
                continue
            self.client.receive_datagram(out.data, self.now, SERVER_ADDRESS)
            self._drain(self.client, self.cev)
        return moved

    def run(self, rounds: int = 10_000) -> None:
        for _ in range(rounds):
            if not self.step():
                return
            self.now += 100
        raise AssertionError("the exchange did not settle")

    def fire(self, conn: velk.H3Connection) -> bool:
        """Moves the clock to `conn`'s timer and fires it; False when none."""
        due = conn.next_timeout()
        if due is None:
            return False
        self.now = max(self.now, due)
        conn.handle_timeout(self.now)
        self._drain(conn, self.cev if conn is self.client else self.sev)
        return True

    def sent_to(self, address: bytes) -> int:
        return sum(size for a, size in self.server_log if a == address)

    def received_from(self, address: bytes) -> int:
        return sum(size for a, size in self.client_log if a == address)

    def body(self, stream_id: int) -> bytes:
        return b"".join(ev.data for ev in self.cev
                        if isinstance(ev, velk.Data) and ev.stream_id == stream_id)

    def ended(self, stream_id: int) -> bool:
        return any(isinstance(ev, velk.EndOfMessage) and ev.stream_id == stream_id
                   for ev in self.cev)

    def fetch(self, size: int):
        """A GET the server answers with `size` bytes; returns the stream id
        once the request arrived and the response was queued."""
        sid = self.client.send_request(b"GET", b"/", b"HTTP/3",
                                       [(b"host", b"localhost")]).stream_id
        self.client.stream(sid).end_message()
        for _ in range(50):
            if any(isinstance(ev, velk.EndOfMessage) and ev.stream_id == sid
                   for ev in self.sev):
                break
            assert self.step(), "the request did not arrive"
            self.now += 100
        stream = self.server.stream(sid)
        stream.send_response(200, [(b"content-length", str(size).encode())])
        stream.send_data(payload(size))
        stream.end_message()
        return sid


def payload(size: int) -> bytes:
    return (bytes(range(256)) * (size // 256 + 1))[:size]


def issue(conn: velk.H3Connection, seq: int, retire_prior_to: int = 0) -> None:
    conn.issue_connection_id(seq, bytes([0xA0 + seq]) * 8, TOKEN, retire_prior_to)


def sequences(conn: velk.H3Connection) -> list[int]:
    return [i.sequence for i in conn.local_connection_ids()]


# ---- issuing and retiring ------------------------------------------------------


def test_issuing_sequence_one_twice(identity):
    net = Net(identity)
    assert net.server.local_connection_ids() == [
        LocalConnectionId(0, net.server.local_connection_ids()[0].connection_id)]
    issue(net.server, 1)
    with pytest.raises(ValueError) as err:
        net.server.issue_connection_id(1, b"b" * 8, TOKEN)
    assert str(err.value) == INVALID_SEQUENCE
    assert sequences(net.server) == [0, 1]
    # The client learned it and may send with it.
    net.run()
    net.client.use_peer_connection_id(1)
    sid = net.fetch(1000)
    net.run()
    assert net.body(sid) == payload(1000) and not net.server.is_closed()


@pytest.mark.parametrize("retire_prior_to, accepted", [(0, False), (1, True)])
def test_the_peers_limit_of_two_active_ids(identity, retire_prior_to, accepted):
    net = Net(identity)  # the client allows 2 active IDs (the default)
    issue(net.server, 1)
    if accepted:
        issue(net.server, 2, retire_prior_to)
        assert sequences(net.server) == [0, 1, 2]  # 0 stays until the client retires it
        net.run()
        assert sequences(net.server) == [1, 2]
    else:
        with pytest.raises(ValueError) as err:
            issue(net.server, 2, retire_prior_to)
        assert str(err.value) == INVALID_SEQUENCE
        assert sequences(net.server) == [0, 1]


def test_generation_counts_issues_and_retirements_once(identity):
    net = Net(identity)
    gen = net.server._endpoint_connection_id_generation
    assert gen() == 0
    issue(net.server, 1, 1)
    assert gen() == 1
    # The client retires sequence 0; the acknowledgement of that packet is
    # lost, so its RETIRE_CONNECTION_ID arrives a second time.
    net.step()  # NEW_CONNECTION_ID reaches the client
    net.drop_server_datagrams = 10
    for _ in range(3):
        net.step()
        net.now += 100
    assert gen() == 2 and sequences(net.server) == [1]
    retirements_before = len(net.client_log)
    net.drop_server_datagrams = 0
    assert net.fire(net.client)  # the client's probe sends it again
    net.run()
    assert len(net.client_log) > retirements_before
    assert gen() == 2
    assert not net.server.is_closed()


def test_use_peer_connection_id_below_retire_prior_to(identity):
    net = Net(identity)
    issue(net.server, 1)
    net.run()
    net.client.use_peer_connection_id(1)
    issue(net.server, 2, 2)  # retires 0 and 1 at the client
    net.run()
    for seq in (0, 1, 3):
        with pytest.raises(ValueError) as err:
            net.client.use_peer_connection_id(seq)
        assert str(err.value) == UNKNOWN_PEER_ID
    assert net.client.use_peer_connection_id(2) is None


def test_a_lost_new_connection_id_is_sent_again(identity):
    net = Net(identity)
    issue(net.server, 1)
    net.drop_server_datagrams = 1
    net.run()

    def learned() -> bool:
        try:
            net.client.use_peer_connection_id(1)
        except ValueError:
            return False
        return True

    assert not learned()
    net.run_until(learned)
    assert not net.server.is_closed() and not net.client.is_closed()


def test_retiring_the_id_the_packet_was_sent_to_closes(identity):
    # An aioquic client, made to retire the server's ID its own packet is
    # addressed to.
    require_module("aioquic")
    from aioquic.quic.configuration import QuicConfiguration
    from aioquic.quic.connection import QuicConnection

    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials)
    config = QuicConfiguration(is_client=True, alpn_protocols=["h3"], verify_mode=0,
                               server_name="localhost")
    client = QuicConnection(configuration=config)
    now = 1.0
    client.connect(("192.0.2.1", 443), now)

    def exchange() -> None:
        for _ in range(20):
            out = client.datagrams_to_send(now)
            for d, _ in out:
                server.receive_datagram(d, int(now * 1e6), HOME)
            back = server.data_to_send()
            for d in back:
                client.receive_datagram(d, ("192.0.2.1", 443), now)
            if not out and not back:
                return

    exchange()
    assert server._handshake_state()[1]
    client._retire_connection_ids.append(client._peer_cid.sequence_number)
    client.send_ping(1)
    with pytest.raises(velk.RemoteProtocolError) as err:
        for d, _ in client.datagrams_to_send(now):
            server.receive_datagram(d, int(now * 1e6), HOME)
    assert str(err.value) == "QUIC protocol violation"
    assert server.close_info().error_code == 0x0A


# ---- path challenges ---------------------------------------------------------


@pytest.mark.parametrize("address, data, message", [
    (b"", b"12345678", "peer_address must not be empty"),
    (MOVED, b"1234567", "path challenge data must be exactly 8 bytes"),
    (MOVED, b"123456789", "path challenge data must be exactly 8 bytes"),
    (b"a" * 129, b"12345678", "peer_address is too long"),
])
def test_challenge_path_argument_errors(identity, address, data, message):
    net = Net(identity)
    with pytest.raises(ValueError) as err:
        net.server.challenge_path(address, data)
    assert str(err.value) == message
    assert net.server.data_to_send_with_addresses() == []


def test_challenge_data_outstanding_for_another_address_is_refused(identity):
    net = Net(identity)
    data = b"\x11" * 8
    assert net.server.challenge_path(MOVED, data) is None
    assert net.server.challenge_path(MOVED, data) is None  # the same path again
    with pytest.raises(velk.RemoteProtocolError) as err:
        net.server.challenge_path(SPOOFED, data)
    assert str(err.value) == "QUIC protocol violation"
    assert not net.server.is_closed()
    # Nothing was heard from MOVED: the challenge waits for its budget.
    assert all(o.peer_address != MOVED for o in net.server.data_to_send_with_addresses())


def test_a_response_on_another_address_validates_the_challenged_one(identity):
    net = Net(identity)
    sid = net.fetch(100_000)
    net.step()  # the response starts reaching the client at home
    net.now += 100
    # The client's acknowledgements come from MOVED: the server moves there
    # and challenges it.
    net.client_address = MOVED
    net.step()
    assert net.server._endpoint_peer_address() == MOVED
    # The client's answer (the one datagram expanded to 1200 bytes) arrives
    # from HOME, the rest from MOVED.
    out = net.client.data_to_send()
    answers = [d for d in out if len(d) >= 1200]
    assert len(answers) == 1
    for d in out:
        address = HOME if d in answers else MOVED
        net.client_log.append((address, len(d)))
        net.server.receive_datagram(d, net.now, address)
    assert not net.server.is_closed()
    assert net.server._endpoint_peer_address() == MOVED  # a probe's answer moves nothing
    # MOVED is validated: the rest of the response goes there without
    # waiting for MOVED to earn it.
    net.run_until(lambda: net.ended(sid))
    assert net.body(sid) == payload(100_000)
    assert net.server._endpoint_peer_address() == MOVED
    assert net.sent_to(MOVED) > 3 * net.received_from(MOVED)


# ---- the server following its client -----------------------------------------


@pytest.mark.parametrize("new_connection_id", [False, True])
def test_the_client_moves_mid_transfer(identity, new_connection_id):
    # NAT rebinding (same connection IDs) or migration (the client switches
    # to the server's next ID, and the server to the client's).
    net = Net(identity)
    if new_connection_id:
        issue(net.server, 1)
        net.client.issue_connection_id(1, b"\xc9" * 8, TOKEN)
        net.run()
    size = 300_000
    sid = net.fetch(size)
    for _ in range(5):
        net.step()
        net.now += 100
    assert not net.ended(sid)
    net.client_address = MOVED
    if new_connection_id:
        net.client.use_peer_connection_id(1)
    net.run_until(lambda: net.ended(sid))
    assert net.body(sid) == payload(size)
    assert net.server._endpoint_peer_address() == MOVED
    assert not net.server.is_closed() and not net.client.is_closed()
    if new_connection_id:
        # What the server sends to the new address carries the client's new ID.
        out = net.server
        out.close()
        last = out.data_to_send_with_addresses()[-1]
        assert last.peer_address == MOVED and last.data[1:9] == b"\xc9" * 8


def test_a_spoofed_address_never_validates(identity):
    net = Net(identity)
    size = 200_000
    sid = net.fetch(size)
    net.step()  # the response starts reaching the client at home
    net.now += 100
    # The client's next datagrams reach the server from an address it does
    # not own; everything sent there is lost, and the client goes quiet.
    net.client_address = SPOOFED
    net.dead.add(SPOOFED)
    net.step()
    assert net.server._endpoint_peer_address() == SPOOFED
    for _ in range(30):
        if net.server._endpoint_peer_address() != SPOOFED:
            break
        net.step()
        assert net.fire(net.server)
        assert not net.server.is_closed()
    # The path never validated: traffic reverted, and the spoofed address
    # got at most three times what came from it.
    assert net.server._endpoint_peer_address() == HOME
    assert 0 < net.sent_to(SPOOFED) <= 3 * net.received_from(SPOOFED)
    # The client is heard from again at home: the transfer completes.
    net.client_address = HOME
    net.run_until(lambda: net.ended(sid))
    assert net.body(sid) == payload(size)
    assert net.server._endpoint_peer_address() == HOME


def test_endpoint_ready_once_the_first_initial_authenticates(identity):
    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials)
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=identity.der)
    first = client.data_to_send()
    assert not server._endpoint_ready()
    forged = bytearray(first[0])
    forged[-1] ^= 0xFF
    server.receive_datagram(bytes(forged), 1_000, HOME)
    assert not server._endpoint_ready()
    server.receive_datagram(first[0], 1_000, HOME)
    assert server._endpoint_ready()
    assert server._endpoint_peer_address() == HOME
