"""Resumption and 0-RTT over loopback UDP: the example client and server
(session file, tickets and tokens, unsafe methods held back from 0-RTT),
velk against ngtcp2's gtlsclient and gtlsserver, aioquic's client and
server, and caddy; a server whose limits shrank refusing 0-RTT without a
request lost.

Each peer resumes on a second connection within one run of the peer: the
first connection receives a ticket, the second offers it with early data."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys

import pytest

import velk
from velk.examples import http3_client, http3_server
from velk.examples.h3_session import Session

from h3util import (MODEST_LIMITS, VELK_SERVER_LIMITS, Identity, Pair,  # noqa: E402
                    caddy_file_server, encode_transport_params, example_server, free_udp_port)
from peers import require_binary, require_module, wait_udp_bound  # noqa: E402

NGTCP2_TLS = ["--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM",
              "--groups=-GROUP-ALL:+GROUP-X25519"]
HELLO = b"hello from velk\n"


@pytest.fixture(scope="module")
def identity() -> Identity:
    return Identity()


def remembered(session: Session, limits: dict[str, int]) -> None:
    """Gives the session the server's limits when the client could not export
    them: values no larger than the server's own serve as well."""
    if session.transport_params is None:
        session.transport_params = encode_transport_params(limits).hex()


async def fetch_twice(identity: Identity, port: int, limits: dict[str, int],
                      requests: list[tuple[bytes, bytes, bytes | None]]
                      ) -> tuple[Session, list[list[http3_client.Result]], list[str]]:
    """The example client fetches twice with one session: the second
    connection resumes with early data. Returns the session, the results of
    each fetch and what was said of each."""
    session = Session()
    runs, said = [], []
    for early in (False, True):
        runs.append(await http3_client.fetch("127.0.0.1", port, requests, pinned=identity.der,
                                             session=session, early_data=early, deadline=15.0))
        said.append(session.describe())
        remembered(session, limits)
    return session, runs, said


def bodies(results: list[http3_client.Result]) -> list[bytes]:
    for r in results:
        assert r.error is None, r.error
    return [bytes(r.body) for r in results]


def resume_from_peer(identity: Identity, port: int, argv: list[str], path: bytes,
                     env: dict[str, str] | None = None) -> None:
    """Runs the peer server `argv` and fetches `path` (HELLO) from it twice
    with the example client: the second connection resumes with 0-RTT."""
    async def run():
        proc = await asyncio.create_subprocess_exec(
            *argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        try:
            await wait_udp_bound(port, argv[0], proc)
            return await fetch_twice(identity, port, MODEST_LIMITS, [(b"GET", path, None)])
        finally:
            proc.kill()
            await proc.wait()

    _, runs, said = asyncio.run(run())
    assert [bodies(r) for r in runs] == [[HELLO], [HELLO]]
    assert said == ["resumed=no, 0-RTT=not sent", "resumed=yes, 0-RTT=accepted"]


# ---- the examples --------------------------------------------------------------------------


def test_example_client_resumes_from_its_session_file(identity, tmp_path, monkeypatch):
    # Two runs of the example client program: the first saves the session,
    # the second resumes from it with its request in 0-RTT. Both sides
    # append their TLS secrets to the files SSLKEYLOGFILE names.
    monkeypatch.setenv("SSLKEYLOGFILE", str(tmp_path / "server.keys"))
    client_keys = tmp_path / "client.keys"
    port = free_udp_port()
    pin = tmp_path / "cert.der"
    pin.write_bytes(identity.der)
    session_file = tmp_path / "session.json"
    log: list[str] = []

    def run_client(*extra: str) -> str:
        proc = subprocess.run(
            [sys.executable, "-m", "velk.examples.http3_client", "--port", str(port),
             "--pin", str(pin), "--session-file", str(session_file), *extra, "/"],
            capture_output=True, text=True, timeout=30,
            env=dict(os.environ, SSLKEYLOGFILE=str(client_keys)))
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc.stdout

    async def run() -> list[str]:
        async with example_server(identity, port, log=log.append):
            outputs = [await asyncio.to_thread(run_client)]
            saved = json.loads(session_file.read_text())
            assert len(saved["tickets"]) == 1 and len(saved["tokens"]) == 1
            if saved["transport_params"] is None:
                saved["transport_params"] = encode_transport_params(VELK_SERVER_LIMITS).hex()
                session_file.write_text(json.dumps(saved))
            outputs.append(await asyncio.to_thread(run_client, "--early-data"))
            return outputs

    first, second = asyncio.run(run())
    assert "/: 200" in first and "session: resumed=no, 0-RTT=not sent" in first
    assert "/: 200" in second and "session: resumed=yes, 0-RTT=accepted" in second
    assert [line.split(": ", 1)[1] for line in log] == [
        "handshake confirmed, resumed=no, 0-RTT=no",
        "handshake confirmed, resumed=yes, 0-RTT=accepted"]
    # The ticket was used, and the new connection's ticket and token kept.
    saved = json.loads(session_file.read_text())
    assert len(saved["tickets"]) == 1 and len(saved["tokens"]) == 1
    # Four secrets per connection, and the early one of the second.
    labels = [line.split(" ")[0] for line in client_keys.read_text().splitlines()]
    assert len(labels) == 9 and labels.count("CLIENT_EARLY_TRAFFIC_SECRET") == 1
    assert sorted((tmp_path / "server.keys").read_text().splitlines()) == sorted(
        client_keys.read_text().splitlines())


def test_example_server_holds_unsafe_zero_rtt_requests_until_the_handshake(identity):
    # In memory, through the example's event handling: in 0-RTT, GET is
    # answered at once and POST only once the handshake has completed.
    first = Pair(identity)
    first.server.send_session_ticket(b"example-early", 3600, 0, b"", b"", 0xFFFFFFFF)
    first.run()
    [ticket] = first.client.session_tickets()
    later = Pair(identity, handshake=False, client_options={
        "resumption": ticket, "obfuscated_ticket_age": ticket.age_add, "early_data": True,
        "remembered_transport_params": encode_transport_params(VELK_SERVER_LIMITS)})
    get = later.request(b"GET", b"/")
    post = later.request(b"POST", b"/echo", b"payload")
    c = http3_server._Connection(later.server)
    for d in later.client.data_to_send():
        later.server.receive_datagram(d, later.now)
    http3_server.handle_events(c, 1 << 20)
    assert later.server._resumption_state() == (True, True)
    assert [stream_id for stream_id, _, _ in c.deferred] == [post.stream_id]
    # The answer to GET leaves with the server's first flight.
    for d in later.server.data_to_send():
        later.client.receive_datagram(d, later.now)
    later._drain(later.client, later.cev)
    assert any(isinstance(e, velk.Response) and e.stream_id == get.stream_id
               for e in later.cev)
    # The client's Finished completes the handshake: POST is answered.
    for _ in range(5):
        for d in later.client.data_to_send():
            later.server.receive_datagram(d, later.now)
        http3_server.handle_events(c, 1 << 20)
        for d in later.server.data_to_send():
            later.client.receive_datagram(d, later.now)
        later._drain(later.client, later.cev)
    assert c.deferred == []
    echoed = b"".join(e.data for e in later.cev
                      if isinstance(e, velk.Data) and e.stream_id == post.stream_id)
    assert echoed == b"payload"


def test_zero_rtt_refused_by_a_server_whose_limits_shrank(identity):
    # A ticket from a server with velk's default limits, presented to a
    # server of the same process now offering less: it resumes without
    # 0-RTT, and every request is answered once, in 1-RTT.
    port = free_udp_port()
    log: list[str] = []
    requests = [(b"GET", b"/", None), (b"POST", b"/echo", b"x" * 5000), (b"GET", b"/chunked", None)]

    async def run():
        session = Session()
        async with example_server(identity, port, log=log.append):
            await http3_client.fetch("127.0.0.1", port, requests[:1], pinned=identity.der,
                                     session=session)
        remembered(session, VELK_SERVER_LIMITS)
        smaller = dict(VELK_SERVER_LIMITS, initial_max_data=65536)
        async with example_server(identity, port, log=log.append, transport_params=smaller):
            results = await http3_client.fetch("127.0.0.1", port, requests, pinned=identity.der,
                                               session=session, early_data=True)
        return session, results

    session, results = asyncio.run(run())
    assert session.describe() == "resumed=yes, 0-RTT=rejected"
    assert bodies(results) == [HELLO, b"x" * 5000, b"one two three\n"]
    assert log[-1].endswith("resumed=yes, 0-RTT=no")


# ---- independent peers ----------------------------------------------------------------------

# The second server of a peer-client test: the same as the first (0-RTT
# accepted), or one whose limits shrank since the ticket (0-RTT rejected,
# RFC 9001 §4.6.2), in the same process and so with the same tickets.
SECOND_SERVER = {"accepted": None,
                 "rejected": dict(VELK_SERVER_LIMITS, initial_max_streams_bidi=4)}


async def two_velk_servers(identity: Identity, port: int, log: list[str], zero_rtt: str,
                           client) -> list:
    """Runs `client()` against the example server, then again against the
    second server of `zero_rtt` on the same port."""
    results = []
    for params in (None, SECOND_SERVER[zero_rtt]):
        async with example_server(identity, port, log=log.append, transport_params=params):
            results.append(await client())
    return results


@pytest.mark.parametrize("zero_rtt", ["accepted", "rejected"])
def test_ngtcp2_client_resumes_with_zero_rtt(identity, tmp_path, zero_rtt):
    gtlsclient = require_binary("gtlsclient")
    port = free_udp_port()
    log: list[str] = []
    files = [f"--session-file={tmp_path / 'session'}", f"--tp-file={tmp_path / 'tp'}",
             f"--token-file={tmp_path / 'token'}"]

    async def client() -> str:
        proc = await asyncio.create_subprocess_exec(
            gtlsclient, *NGTCP2_TLS, "--timeout=5s", "--exit-on-all-streams-close", *files,
            f"--download={tmp_path}", "127.0.0.1", str(port), f"https://localhost:{port}/",
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out, _ = await asyncio.wait_for(proc.communicate(), 20)
        assert proc.returncode == 0, out.decode(errors="replace")[-3000:]
        return out.decode(errors="replace")

    first, second = asyncio.run(two_velk_servers(identity, port, log, zero_rtt, client))
    assert (tmp_path / "index.html").read_bytes() == HELLO
    assert "type=0RTT" not in first
    # The second connection sent its request in 0-RTT; velk took it, or
    # refused it and ngtcp2 sent it again.
    assert "0RTT STREAM" in second
    assert ("Early data was rejected" in second) == (zero_rtt == "rejected")
    assert [line.split(": ", 1)[1] for line in log] == [
        "handshake confirmed, resumed=no, 0-RTT=no",
        f"handshake confirmed, resumed=yes, 0-RTT={'accepted' if zero_rtt == 'accepted' else 'no'}"]


def test_velk_client_resumes_with_zero_rtt_to_ngtcp2(identity, tmp_path):
    gtlsserver = require_binary("gtlsserver")
    key_path, cert_path = identity.write_pem(tmp_path)
    (tmp_path / "index.html").write_bytes(HELLO)
    port = free_udp_port()

    resume_from_peer(identity, port, [gtlsserver, *NGTCP2_TLS, "--timeout=10s",
                                      f"--htdocs={tmp_path}", "127.0.0.1", str(port), key_path,
                                      cert_path], b"/index.html")


@pytest.mark.parametrize("zero_rtt", ["accepted", "rejected"])
def test_aioquic_client_resumes_with_zero_rtt(identity, zero_rtt):
    require_module("aioquic")
    import ssl

    from aioquic.asyncio.client import connect
    from aioquic.asyncio.protocol import QuicConnectionProtocol
    from aioquic.h3.connection import H3_ALPN, H3Connection
    from aioquic.h3.events import DataReceived
    from aioquic.quic.configuration import QuicConfiguration

    class Client(QuicConnectionProtocol):
        def __init__(self, *args, **kwargs) -> None:
            super().__init__(*args, **kwargs)
            self.http = H3Connection(self._quic)
            self.body = b""
            self.done = asyncio.get_running_loop().create_future()

        def quic_event_received(self, event) -> None:
            for ev in self.http.handle_event(event):
                if isinstance(ev, DataReceived):
                    self.body += ev.data
                    if ev.stream_ended:
                        self.done.set_result(self.body)

        async def get(self, path: bytes) -> bytes:
            sid = self._quic.get_next_available_stream_id()
            self.http.send_headers(sid, [(b":method", b"GET"), (b":scheme", b"https"),
                                         (b":authority", b"localhost"), (b":path", path)],
                                   end_stream=True)
            self.transmit()
            return await self.done

    port = free_udp_port()
    log: list[str] = []
    tickets: list = []

    async def fetch(ticket) -> tuple[bytes, bool, bool]:
        config = QuicConfiguration(is_client=True, alpn_protocols=H3_ALPN,
                                   verify_mode=ssl.CERT_NONE, server_name="localhost",
                                   session_ticket=ticket)
        # Not waiting for the handshake: with a ticket the request leaves in 0-RTT.
        async with connect("127.0.0.1", port, configuration=config, create_protocol=Client,
                           session_ticket_handler=tickets.append,
                           wait_connected=ticket is None) as c:
            body = await asyncio.wait_for(c.get(b"/"), 10)
            await asyncio.sleep(0.2)  # the ticket follows the handshake
            resumed, early = c._quic.tls.session_resumed, c._quic.tls.early_data_accepted
            c.close(error_code=0x100)
        return body, resumed, early

    async def client():
        return await fetch(tickets[-1] if tickets else None)

    first, second = asyncio.run(two_velk_servers(identity, port, log, zero_rtt, client))
    assert first == (HELLO, False, False)
    assert second == (HELLO, True, zero_rtt == "accepted")
    assert log[-1].endswith(f"resumed=yes, 0-RTT={'accepted' if zero_rtt == 'accepted' else 'no'}")


def test_velk_client_resumes_with_zero_rtt_to_aioquic(identity, tmp_path):
    require_module("aioquic")
    from aioquic.asyncio.protocol import QuicConnectionProtocol
    from aioquic.asyncio.server import serve
    from aioquic.h3.connection import H3_ALPN, H3Connection
    from aioquic.h3.events import HeadersReceived
    from aioquic.quic.configuration import QuicConfiguration

    class Server(QuicConnectionProtocol):
        def __init__(self, *args, **kwargs) -> None:
            super().__init__(*args, **kwargs)
            self.http: H3Connection | None = None

        def quic_event_received(self, event) -> None:
            if self.http is None:
                self.http = H3Connection(self._quic)
            for ev in self.http.handle_event(event):
                if isinstance(ev, HeadersReceived) and ev.stream_ended:
                    self.http.send_headers(ev.stream_id, [
                        (b":status", b"200"), (b"content-length", str(len(HELLO)).encode())])
                    self.http.send_data(ev.stream_id, HELLO, end_stream=True)
                    self.transmit()

    class Tickets:
        """aioquic's session ticket handler and fetcher: each ticket once."""

        def __init__(self) -> None:
            self.held: dict[bytes, object] = {}

        def add(self, ticket) -> None:
            self.held[ticket.ticket] = ticket

        def pop(self, label: bytes):
            return self.held.pop(label, None)

    key_path, cert_path = identity.write_pem(tmp_path)
    port = free_udp_port()
    store = Tickets()

    async def run():
        config = QuicConfiguration(is_client=False, alpn_protocols=H3_ALPN)
        config.load_cert_chain(cert_path, key_path)
        server = await serve("127.0.0.1", port, configuration=config, create_protocol=Server,
                             session_ticket_fetcher=store.pop, session_ticket_handler=store.add)
        try:
            return await fetch_twice(identity, port, MODEST_LIMITS, [(b"GET", b"/", None)])
        finally:
            server.close()

    _, runs, said = asyncio.run(run())
    assert [bodies(r) for r in runs] == [[HELLO], [HELLO]]
    assert said == ["resumed=no, 0-RTT=not sent", "resumed=yes, 0-RTT=accepted"]


def test_velk_client_resumes_with_caddy(identity, tmp_path):
    caddy = require_binary("caddy")
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "hello.txt").write_bytes(HELLO)
    port = free_udp_port()
    argv, env = caddy_file_server(caddy, tmp_path, identity, port, str(docs))
    resume_from_peer(identity, port, argv, b"/hello.txt", env=env)
