"""QUIC handshakes of H3Connection: velk against itself in memory and over
loopback UDP, and against independent peers (aioquic, ngtcp2's examples)."""

import asyncio
import socket

import pytest

import velk
from velk.results import CloseInfo

from h3util import Identity, free_udp_port  # noqa: E402
from peers import require_binary, require_module, wait_udp_bound  # noqa: E402


@pytest.fixture(scope="module")
def identity() -> Identity:
    return Identity()


def velk_server(identity: Identity) -> velk.H3Connection:
    return velk.H3Connection(velk.SERVER, credentials=identity.credentials)


def velk_client(pinned: bytes | None) -> velk.H3Connection:
    return velk.H3Connection(velk.CLIENT, server_name=b"localhost", server_certificate=pinned)


# ---- velk <-> velk in memory -------------------------------------------------------------


def exchange(client: velk.H3Connection, server: velk.H3Connection, rounds: int = 10,
             start: int = 1_000) -> int:
    """Moves datagrams both ways until neither side has anything to send, the
    clock starting at `start` microseconds; returns the bytes the server
    sent. A side that rejects a datagram ends the exchange with its
    exception."""
    now, server_bytes = start, 0
    for _ in range(rounds):
        to_server, to_client = client.data_to_send(), []
        for d in to_server:
            server.receive_datagram(d, now, b"client")
        to_client = server.data_to_send()
        server_bytes += sum(map(len, to_client))
        for d in to_client:
            client.receive_datagram(d, now, b"server")
        if not to_server and not to_client:
            return server_bytes
        now += 1_000
    raise AssertionError("the exchange did not settle")


def test_in_memory_handshake_confirms_and_closes(identity):
    client, server = velk_client(identity.der), velk_server(identity)
    exchange(client, server)
    assert client._handshake_state() == (True, True, b"h3")
    assert server._handshake_state() == (True, True, b"h3")
    assert client._endpoint_ready() and server._endpoint_ready()
    # A key update needs confirmation; a second one waits for the first to be
    # acknowledged.
    client.request_key_update()
    with pytest.raises(velk.LocalProtocolError) as err:
        client.request_key_update()
    assert str(err.value) == "cannot request a key update before the previous one is acknowledged"
    client.close(error_code=0x100, reason=b"done")
    for d in client.data_to_send():
        server.receive_datagram(d, 50_000)
    # No reply and no draining period.
    assert server.data_to_send() == []
    assert client.is_closed() and server.is_closed()
    info = server.close_info()
    assert info is not None
    assert (info.error_code, info.reason, info.is_application) == (0x100, b"done", True)
    assert client.close_info().cause == "local" and not server.idle_timed_out()
    # Each side opened its control stream with the handshake: the client's
    # SETTINGS reached the server before the close.
    assert isinstance(server.next_event(), velk.Settings)
    assert server.next_event() is velk.CONNECTION_CLOSED


def test_server_sends_tickets_and_tokens_once_confirmed(identity):
    client, server = velk_client(identity.der), velk_server(identity)
    exchange(client, server)
    server.send_new_token(b"token-1")
    psk = server.send_session_ticket(b"ticket-1", 3600, 7, b"n")
    assert isinstance(psk, bytes) and len(psk) == 32
    exchange(client, server)
    assert client.validation_tokens() == [b"token-1"]
    [ticket] = client.session_tickets()
    assert ticket.ticket == b"ticket-1" and ticket.psk == psk


class Resumption:
    def __init__(self, identity: bytes, psk: bytes) -> None:
        self.identity = identity
        self.psk = psk


def test_a_ticket_resumes_on_another_server_connection_of_the_process(identity):
    client, server = velk_client(identity.der), velk_server(identity)
    full = exchange(client, server)
    psk = server.send_session_ticket(b"ticket-r", 3600, 7, b"n")
    psk_unkept = server.send_session_ticket(b"ticket-0", 0, 0, b"m")  # lifetime 0: not kept
    exchange(client, server)
    # A later client offers each ticket (about a second after it was issued)
    # to a new server connection: the kept one resumes, and the server's
    # flight then carries no certificate; the other falls back to a full
    # handshake.
    for ticket, key, resumed in ((b"ticket-r", psk, True), (b"ticket-0", psk_unkept, False),
                                 (b"never-issued", psk, False)):
        again = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                                  server_certificate=identity.der,
                                  resumption=Resumption(ticket, key),
                                  obfuscated_ticket_age=1_000 + 7)
        sent = exchange(again, velk_server(identity), start=1_000_000)
        assert again._handshake_state() == (True, True, b"h3"), ticket
        assert (sent < full - len(identity.der)) == resumed, (ticket, sent, full)


def zero_rtt_datagrams(datagrams: list[bytes]) -> list[bytes]:
    # Long header (0x80), fixed bit (0x40), packet type 1 (0x10): the type
    # bits are not header-protected.
    return [d for d in datagrams if d[0] & 0xF0 == 0xD0]


def drain(conn: velk.H3Connection) -> list:
    events = []
    while (ev := conn.next_event()) is not velk.NEED_DATA and ev is not velk.CONNECTION_CLOSED:
        events.append(ev)
    return events


def test_exported_transport_parameters_carry_a_resumed_request_in_0rtt(identity):
    client, server = velk_client(identity.der), velk_server(identity)
    assert client.peer_transport_parameters() is None  # not known before the handshake
    exchange(client, server)
    remembered = client.peer_transport_parameters()
    assert isinstance(remembered, bytes)
    psk = server.send_session_ticket(b"ticket-e", 3600, 7, b"n", b"", 0xFFFFFFFF)
    exchange(client, server)
    [ticket] = client.session_tickets()
    # A later client resumes and sends its request at once. With the server's
    # limits remembered the request leaves in 0-RTT packets, and the server
    # reads it from the client's first flight; without them nothing may be
    # sent before the handshake tells the limits.
    for params, in_0rtt in ((remembered, True), (None, False)):
        again = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                                  server_certificate=identity.der,
                                  resumption=Resumption(ticket.ticket, psk),
                                  obfuscated_ticket_age=1_000 + 7, early_data=True,
                                  remembered_transport_params=params)
        stream = again.send_request(b"POST", b"/early", b"HTTP/3", [(b"host", b"localhost")])
        stream.send_data(b"early body")
        stream.end_message()
        first_flight = again.data_to_send()
        assert bool(zero_rtt_datagrams(first_flight)) == in_0rtt, params
        other = velk_server(identity)
        for d in first_flight:
            other.receive_datagram(d, 1_000_000, b"client")
        got = drain(other)
        assert [type(e) for e in got if getattr(e, "stream_id", None) == 0] == (
            [velk.Request, velk.Data, velk.EndOfMessage] if in_0rtt else []), params
        # Either way the request completes once the handshake has.
        exchange(again, other, start=1_000_000)
        assert again._handshake_state() == (True, True, b"h3")


def handshaken(identity: Identity, **server_params) -> tuple[velk.H3Connection, velk.H3Connection]:
    client = velk_client(identity.der)
    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials,
                               transport_params=server_params or None)
    exchange(client, server)
    assert client.close_info() is None and server.close_info() is None
    return client, server


def close_by_the_application(identity):
    client, server = handshaken(identity)
    client.close(error_code=0x100, reason=b"done")
    exchange(client, server)
    return [(client, CloseInfo(0x100, b"done", True, "local")),
            (server, CloseInfo(0x100, b"done", True, "peer")),
            # The peer's close as the three fields always said it.
            (server, CloseInfo(0x100, b"done", True))]


def transport_close_without_a_reason(identity):
    client, server = handshaken(identity)
    server.close(app=False, error_code=0x0A)
    exchange(client, server)
    return [(server, CloseInfo(0x0A, b"", False, "local")),
            (client, CloseInfo(0x0A, b"", False, "peer"))]


def idle_timeout(identity):
    # The server's idle timeout (1 s) passes: nothing is sent.
    client, server = handshaken(identity, max_idle_timeout=1_000)
    server.handle_timeout(10**12)
    assert server.idle_timed_out() and not client.is_closed()
    return [(server, CloseInfo(0, b"", False, "idle_timeout"))]


def stateless_reset(identity):
    # A datagram ending with the reset token the server announced.
    token = bytes(range(16))
    client, server = handshaken(identity, stateless_reset_token=token)
    client.receive_datagram(b"\x40" + b"\x55" * 24 + token, 2_000_000)
    assert not client.idle_timed_out()
    return [(client, CloseInfo(0, b"", False, "stateless_reset"))]


def protocol_error_detected(identity):
    # The server accepts 0-RTT but offers less than the limits the client
    # remembered (RFC 9000 section 7.4.1): the client closes.
    client, server = handshaken(identity)
    psk = server.send_session_ticket(b"ticket-p", 3600, 7, b"n", b"", 0xFFFFFFFF)
    exchange(client, server)
    [ticket] = client.session_tickets()
    more_than_offered = bytes([0x04, 0x04, 0x80, 0x20, 0x00, 0x00])  # initial_max_data 2 MiB
    again = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                              server_certificate=identity.der,
                              resumption=Resumption(ticket.ticket, psk),
                              obfuscated_ticket_age=1_000 + 7, early_data=True,
                              remembered_transport_params=more_than_offered)
    other = velk_server(identity)
    with pytest.raises(velk.RemoteProtocolError) as err:
        exchange(again, other, start=1_000_000)
    assert str(err.value) == "QUIC protocol violation"
    # The close goes out in every space the client can send in; the first
    # copy the server can read closes it.
    for d in again.data_to_send():
        if not other.is_closed():
            other.receive_datagram(d, 1_100_000, b"client")
    # PROTOCOL_VIOLATION, with the error kind's name as the reason.
    return [(again, CloseInfo(0x0A, b"ProtocolViolation", False, "local")),
            (other, CloseInfo(0x0A, b"ProtocolViolation", False, "peer"))]


@pytest.mark.parametrize("close", [close_by_the_application, transport_close_without_a_reason,
                                   idle_timeout, stateless_reset, protocol_error_detected])
def test_close_info_says_why_the_connection_closed(identity, close):
    for conn, want in close(identity):
        assert conn.is_closed()
        assert conn.close_info() == want


def flip(data: bytes, index: int) -> bytes:
    return data[:index] + bytes([data[index] ^ 0x01]) + data[index + 1:]


@pytest.mark.parametrize("pinned, accepted", [
    ("same", True),
    ("changed", False),
])
def test_pinned_certificate(identity, pinned, accepted):
    pin = {"same": identity.der,
           "changed": flip(identity.der, len(identity.der) // 2)}[pinned]
    client, server = velk_client(pin), velk_server(identity)
    if accepted:
        exchange(client, server)
        assert client._handshake_state() == (True, True, b"h3")
        return
    with pytest.raises(velk.RemoteProtocolError) as err:
        exchange(client, server)
    assert str(err.value).startswith("QUIC")
    assert client.is_closed() and not client._handshake_state()[0]


@pytest.mark.parametrize("refusing, client_alpn, pin_flip, code, reason", [
    # RFC 9001 §8.1: no_application_protocol (120).
    ("server", b"h2", False, 0x178, b"no application protocol in common"),
    # A server certificate that is not the pinned one: bad_certificate (42).
    ("client", None, True, 0x12A, b"server certificate refused"),
])
def test_tls_failure_closes_with_crypto_error(identity, refusing, client_alpn, pin_flip, code,
                                              reason):
    # RFC 9001 §4.8: CRYPTO_ERROR is 0x100 plus the TLS alert, and it reaches
    # the peer in a packet it can read.
    pin = flip(identity.der, len(identity.der) // 2) if pin_flip else identity.der
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost", server_certificate=pin,
                               alpn=client_alpn)
    server = velk_server(identity)
    with pytest.raises(velk.RemoteProtocolError) as err:
        exchange(client, server)
    assert str(err.value) == "QUIC TLS handshake failed (CRYPTO_ERROR)"
    failed, peer = (server, client) if refusing == "server" else (client, server)
    assert failed.is_closed()
    mine = failed.close_info()  # our own close, as sent
    assert (mine.cause, mine.error_code, mine.reason) == ("local", code, reason)
    closes = failed.data_to_send()
    assert closes
    for d in closes:
        if peer.is_closed():
            break  # later datagrams to a closed connection are refused
        peer.receive_datagram(d, 100_000)
    info = peer.close_info()
    assert info is not None
    assert (info.error_code, info.reason, info.is_application) == (code, reason, False)
    assert peer.is_closed() and not peer.handshake_timed_out()


def test_a_server_left_after_one_initial_ends_at_its_deadline(identity):
    # One real Initial, never followed up: the server probes, then ends at
    # the handshake deadline (2 s here), silently, and has no timer left.
    client = velk_client(identity.der)
    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials,
                               handshake_timeout=2_000_000)
    for d in client.data_to_send():
        server.receive_datagram(d, 1_000)
    fired = 1_000
    for _ in range(100):
        server.data_to_send()
        due = server.next_timeout()
        if due is None:
            break
        server.handle_timeout(due)
        fired = due
    assert fired == 1_000 + 2_000_000
    assert server.is_closed() and server.handshake_timed_out() and not server.idle_timed_out()
    assert server.data_to_send() == [] and server.next_timeout() is None
    info = server.close_info()  # says why, though nothing was sent
    assert (info.cause, info.error_code, info.reason) == ("handshake_timeout", 0, b"")


def test_idle_timer_after_the_handshake(identity):
    # 30 s by default; max_idle_timeout=0 on both sides: none.
    for params, idle in ((None, 30_000_000), ({"max_idle_timeout": 0}, None)):
        client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                                   server_certificate=identity.der, transport_params=params)
        server = velk.H3Connection(velk.SERVER, credentials=identity.credentials,
                                   transport_params=params)
        exchange(client, server)
        assert server._handshake_state()[1] and client._handshake_state()[1]
        due = server.next_timeout()
        if idle is None:
            assert due is None
            continue
        # The last packet the server processed came within the exchange.
        assert due is not None and 30_000_000 <= due <= 30_000_000 + 20_000
        server.handle_timeout(due)
        assert server.is_closed() and server.idle_timed_out()


def test_two_threads_deliver_first_datagrams_to_one_engine(identity):
    import threading
    client, server = velk_client(identity.der), velk_server(identity)
    [initial] = client.data_to_send()
    barrier = threading.Barrier(4)

    def deliver() -> None:
        barrier.wait()
        server.receive_datagram(initial, 1_000)

    threads = [threading.Thread(target=deliver) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    # One engine answered the first copy; the repeats were duplicates.
    answer = server.data_to_send()
    assert answer and server._handshake_state() == (False, False, b"")
    for d in answer:
        client.receive_datagram(d, 2_000)
    exchange(client, server)
    assert client._handshake_state() == (True, True, b"h3")
    assert server._handshake_state() == (True, True, b"h3")


# ---- velk <-> velk over loopback UDP (the asyncio example) ----------------------------------


def test_udp_handshake_with_the_example(identity, capsys):
    from velk.examples import h3_handshake as example

    port = free_udp_port()

    async def run() -> list[bool]:
        scalar = identity.credentials["private_key_scalar"]
        server = asyncio.create_task(example.serve(port, identity.der, scalar, 10.0))
        await wait_udp_bound(port, "the example server")
        client = example.connect(port, identity.der, 10.0)
        return await asyncio.wait_for(asyncio.gather(server, client), 20)

    assert asyncio.run(run()) == [True, True]
    out = capsys.readouterr().out
    assert out.count("handshake complete: alpn=h3") == 2
    assert "peer closed: code=0x100" in out  # the server saw the client's close
    assert "connection failed" not in out


# ---- independent peers -----------------------------------------------------------------------


def test_aioquic_client_against_velk_server(identity):
    aioquic = require_module("aioquic.asyncio")
    from aioquic.quic.configuration import QuicConfiguration
    from velk.examples import h3_handshake as example
    import ssl

    port = free_udp_port()

    async def run() -> tuple[bool, str | None]:
        scalar = identity.credentials["private_key_scalar"]
        server = asyncio.create_task(example.serve(port, identity.der, scalar, 10.0))
        await wait_udp_bound(port, "the example server")
        config = QuicConfiguration(is_client=True, alpn_protocols=["h3"],
                                   verify_mode=ssl.CERT_NONE, server_name="localhost")
        async with aioquic.connect("127.0.0.1", port, configuration=config,
                                   wait_connected=True) as client:
            alpn = client._quic.tls.alpn_negotiated
            client.close(error_code=0x100)
        return await asyncio.wait_for(server, 15), alpn

    assert asyncio.run(asyncio.wait_for(run(), 20)) == (True, "h3")


def test_velk_client_against_aioquic_server(identity, tmp_path):
    aioquic = require_module("aioquic.asyncio")
    from aioquic.quic.configuration import QuicConfiguration
    from velk.examples import h3_handshake as example

    key_path, cert_path = identity.write_pem(tmp_path)
    port = free_udp_port()

    async def run() -> bool:
        config = QuicConfiguration(is_client=False, alpn_protocols=["h3"])
        config.load_cert_chain(cert_path, key_path)
        server = await aioquic.serve("127.0.0.1", port, configuration=config)
        try:
            return await example.connect(port, identity.der, 10.0)
        finally:
            server.close()

    assert asyncio.run(asyncio.wait_for(run(), 20))


NGTCP2_TLS = ["--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM",
              "--groups=-GROUP-ALL:+GROUP-X25519"]


def test_ngtcp2_client_against_velk_server(identity):
    import subprocess
    from velk.examples import h3_handshake as example
    gtlsclient = require_binary("gtlsclient")
    port = free_udp_port()

    async def run() -> tuple[bool, str]:
        scalar = identity.credentials["private_key_scalar"]
        server = asyncio.create_task(example.serve(port, identity.der, scalar, 8.0))
        await wait_udp_bound(port, "the example server")
        proc = await asyncio.create_subprocess_exec(
            gtlsclient, *NGTCP2_TLS, "--timeout=2s", "--exit-on-all-streams-close", "-n", "0",
            "127.0.0.1", str(port), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out, _ = await asyncio.wait_for(proc.communicate(), 15)
        return await asyncio.wait_for(server, 15), out.decode(errors="replace")

    completed, log = asyncio.run(run())
    assert completed, log[-2000:]
    # gtlsclient ends on its idle timeout: nothing of HTTP/3 answers it.


def test_velk_client_against_ngtcp2_server(identity, tmp_path):
    import subprocess
    from velk.examples import h3_handshake as example
    gtlsserver = require_binary("gtlsserver")
    key_path, cert_path = identity.write_pem(tmp_path)
    port = free_udp_port()

    async def run() -> bool:
        proc = await asyncio.create_subprocess_exec(
            gtlsserver, *NGTCP2_TLS, "--timeout=5s", "127.0.0.1", str(port), key_path, cert_path,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            await wait_udp_bound(port, "gtlsserver", proc)
            return await example.connect(port, identity.der, 10.0)
        finally:
            proc.kill()
            await proc.wait()

    assert asyncio.run(asyncio.wait_for(run(), 20))


def test_retry_round_trip_with_ngtcp2_client(identity):
    # The test plays the endpoint: the client's first Initial is answered
    # with a Retry built by _build_retry; the retried Initial (carrying the
    # token, addressed to the Retry's connection ID) starts a server whose
    # endpoint context names the original connection ID, and the handshake
    # completes over the same socket.
    import os
    import subprocess
    import time

    import _velk
    gtlsclient = require_binary("gtlsclient")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.1)
    port = sock.getsockname()[1]
    proc = subprocess.Popen([gtlsclient, *NGTCP2_TLS, "--timeout=2s", "-n", "0", "127.0.0.1",
                             str(port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    retry_cid, token = os.urandom(8), b"velk-retry-" + os.urandom(8)
    server = None
    first = None
    deadline = time.monotonic() + 10
    try:
        while time.monotonic() < deadline:
            if server is not None and server._handshake_state()[1]:
                break
            try:
                data, addr = sock.recvfrom(65536)
            except socket.timeout:
                continue
            hdr = velk.parse_datagram_header(data)
            if server is None:
                if first is None:
                    first = hdr
                    sock.sendto(_velk._build_retry(hdr.destination_connection_id,
                                                   hdr.source_connection_id, retry_cid, token),
                                addr)
                    continue
                if not (hdr.is_initial and hdr.token == token
                        and hdr.destination_connection_id == retry_cid):
                    continue  # a stray copy of the first Initial
                server = velk_server(identity)
                server._set_endpoint_context(retry_cid, first.destination_connection_id, True)
            now = int(time.monotonic() * 1e6)
            server.receive_datagram(data, now)
            for out in server.data_to_send():
                sock.sendto(out, addr)
        assert server is not None, "no retried Initial arrived"
        assert server._handshake_state() == (True, True, b"h3")
    finally:
        sock.close()
        proc.kill()
        proc.wait()


def test_same_inputs_give_identical_datagrams(identity):
    # With random, ephemeral_seed and the connection IDs given, nothing else
    # varies: two runs of the same exchange produce the same datagrams.
    def run() -> list[bytes]:
        client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                                   server_certificate=identity.der, random=b"r" * 32,
                                   ephemeral_seed=b"e" * 32, connection_id=b"c" * 8)
        server = velk.H3Connection(velk.SERVER, credentials=identity.credentials,
                                   random=b"R" * 32, ephemeral_seed=b"E" * 32)
        server._set_endpoint_context(b"s" * 8)
        seen: list[bytes] = []
        now = 1_000
        for _ in range(10):
            to_server = client.data_to_send()
            for d in to_server:
                seen.append(d)
                server.receive_datagram(d, now)
            to_client = server.data_to_send()
            for d in to_client:
                seen.append(d)
                client.receive_datagram(d, now)
            if not to_server and not to_client:
                break
            now += 1_000
        assert client._handshake_state()[1] and server._handshake_state()[1]
        return seen

    first, second = run(), run()
    assert len(first) >= 4
    assert first == second
