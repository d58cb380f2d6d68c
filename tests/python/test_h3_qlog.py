"""The qlog option: each side's JSON-SEQ event log of a transfer over a lossy
in-memory path, checked against what was really sent and against the
recovery counters; the examples' --qlog-dir files."""

from __future__ import annotations

import asyncio
import io
import json

import pytest

import velk
from velk.examples import http3_client

from h3util import Identity, example_server, free_udp_port  # noqa: E402

RS = "\x1e"
BODY = bytes(range(256)) * 1200  # 300 KiB


@pytest.fixture(scope="module")
def identity() -> Identity:
    return Identity()


def records(text: str) -> list[dict]:
    """The records of a JSON-SEQ log (RFC 7464): each one RS, JSON, LF."""
    assert text.startswith(RS) and text.endswith("\n")
    out = []
    for chunk in text.split(RS)[1:]:
        assert chunk.endswith("\n") and chunk.count("\n") == 1, chunk[:200]
        out.append(json.loads(chunk))
    return out


def lossy_transfer(identity: Identity, logs: dict[str, io.StringIO], drop_every: int
                   ) -> tuple[dict[str, velk.H3Connection], dict[str, list[bytes]]]:
    """A GET of BODY over a path losing every `drop_every`-th datagram of each
    direction once the handshake is confirmed (10 ms each way, timers on a
    simulated clock); the client closes at the end. Returns the connections
    and the datagrams each side sent, by side."""
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=identity.der, qlog=logs["client"])
    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials,
                               qlog=logs["server"])
    conns = {"client": client, "server": server}
    peer = {"client": "server", "server": "client"}
    sent: dict[str, list[bytes]] = {"client": [], "server": []}
    in_flight: list[tuple[int, str, bytes]] = []
    stream = client.send_request(b"GET", b"/", b"HTTP/3", [(b"host", b"localhost")])
    stream.end_message()
    now, received, done = 1_000_000, 0, False

    def send(side: str) -> None:
        for d in conns[side].data_to_send():
            sent[side].append(d)
            confirmed = conns[side]._handshake_state()[1]
            if confirmed and len(sent[side]) % drop_every == 0:
                continue
            in_flight.append((now + 10_000, side, d))

    for _ in range(100_000):
        if done:
            break
        send("client")
        send("server")
        due = [t for t, _, _ in in_flight]
        due += [t for t in (c.next_timeout() for c in conns.values()) if t is not None]
        now = max(now, min(due))
        for item in [x for x in in_flight if x[0] <= now]:
            in_flight.remove(item)
            _, side, d = item
            conns[peer[side]].receive_datagram(d, now)
        for side, conn in conns.items():
            deadline = conn.next_timeout()
            if deadline is not None and deadline <= now:
                conn.handle_timeout(now)
        while (ev := server.next_event()) is not velk.NEED_DATA:
            if isinstance(ev, velk.EndOfMessage):
                s = server.stream(ev.stream_id)
                s.send_response(200, [(b"content-length", str(len(BODY)).encode())])
                s.send_data(BODY)
                s.end_message()
        while (ev := client.next_event()) is not velk.NEED_DATA:
            if isinstance(ev, velk.Data):
                client.consume_data(ev.stream_id, len(ev.data))
                received += len(ev.data)
            elif isinstance(ev, velk.EndOfMessage):
                done = True
    assert done and received == len(BODY)
    client.close(error_code=0x100, reason=b"done")
    for d in client.data_to_send():  # the close arrives
        sent["client"].append(d)
        server.receive_datagram(d, now)
    return conns, sent


def test_a_lossy_transfer_is_logged_as_it_happened(identity):
    logs = {"client": io.StringIO(), "server": io.StringIO()}
    conns, datagrams = lossy_transfer(identity, logs, drop_every=9)
    for side, conn in conns.items():
        log = records(logs[side].getvalue())
        head, events = log[0], log[1:]
        assert head["qlog_format"] == "JSON-SEQ"
        assert head["trace"]["vantage_point"]["type"] == side
        by_name: dict[str, list[dict]] = {}
        for ev in events:
            assert set(ev) == {"time", "name", "data"}
            by_name.setdefault(ev["name"], []).append(ev["data"])
        # One packet per datagram: a packet_sent for every datagram sent.
        sent = by_name["transport:packet_sent"]
        assert [p["raw"]["length"] for p in sent] == [len(d) for d in datagrams[side]]
        # Every loss the recovery counters report is listed, and was sent.
        stats = conn._recovery_stats()
        lost = by_name.get("recovery:packet_lost", [])
        assert stats["packets_lost"] > 0 and len(lost) == stats["packets_lost"], side
        sent_numbers = {(p["header"]["packet_type"], p["header"]["packet_number"]) for p in sent}
        for p in lost:
            assert (p["header"]["packet_type"], p["header"]["packet_number"]) in sent_numbers
        assert all(m["congestion_window"] > 0 for m in by_name["recovery:metrics_updated"])
        keys = {k["key_type"] for k in by_name["security:key_updated"]}
        assert {"client_handshake_secret", "server_handshake_secret", "client_1rtt_secret",
                "server_1rtt_secret"} <= keys
        [closed] = by_name["connectivity:connection_closed"]
        assert closed["owner"] == ("local" if side == "client" else "remote")
        assert closed["application_code"] == 0x100 and closed["reason"] == "done"
    # What the server's packets carried of the response arrived at the
    # client: its STREAM frames of the request stream cover the body.
    received = [f for ev in records(logs["client"].getvalue())[1:]
                if ev["name"] == "transport:packet_received"
                for f in ev["data"]["frames"] if f["frame_type"] == "stream"
                and f["stream_id"] == 0]
    covered = max(f["offset"] + f["length"] for f in received)
    assert covered >= len(BODY)


def test_a_failed_handshake_logs_its_close_once(identity):
    # The CONNECTION_CLOSE of a refused handshake (CRYPTO_ERROR 0x178, no
    # ALPN in common) is the one close record, with the code that was sent.
    log = io.StringIO()
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=identity.der, alpn=b"h2")
    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials, qlog=log)
    with pytest.raises(velk.RemoteProtocolError):
        for d in client.data_to_send():
            server.receive_datagram(d, 1_000)
    assert server.data_to_send()
    closes = [r for r in records(log.getvalue())
              if r.get("name") == "connectivity:connection_closed"]
    assert len(closes) == 1, closes
    data = closes[0]["data"]
    assert (data["owner"], data["connection_code"]) == ("local", 0x178)
    assert data["reason"] == "no application protocol in common"


def test_qlog_must_be_writable():
    with pytest.raises(TypeError, match="qlog must be a writable text file object"):
        velk.H3Connection(velk.CLIENT, qlog=b"")


def test_the_examples_write_one_qlog_per_connection(identity, tmp_path):
    port = free_udp_port()

    async def run() -> list[http3_client.Result]:
        async with example_server(identity, port, qlog_dir=str(tmp_path)):
            return await http3_client.fetch("127.0.0.1", port, [(b"GET", b"/", None)],
                                            pinned=identity.der, qlog_dir=str(tmp_path))

    [result] = asyncio.run(run())
    assert result.status == 200
    # Both sides name the file after the client's first destination ID.
    names = sorted(p.name for p in tmp_path.iterdir())
    assert len(names) == 2 and names[0].endswith("_client.sqlog")
    assert names[1] == names[0].replace("_client", "_server")
    for name in names:
        log = records((tmp_path / name).read_text())
        kinds = {r.get("name") for r in log[1:]}
        assert {"transport:packet_sent", "transport:packet_received",
                "connectivity:connection_closed"} <= kinds, name
