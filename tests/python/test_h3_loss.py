"""HTTP/3 downloads of 4 MiB (VELK_BIG bytes) between velk and ngtcp2's example client and
server (Debian) over loopback UDP, with ngtcp2 dropping 10% of the datagrams
it sends and 10% of those it receives (`-t 0.1 -r 0.1`): velk's loss
detection, retransmission and probe timeouts must carry the handshake and
the body through. Each scenario checks the body's sha256 and that the
connection closes without an error code. Beside them, velk against velk in
memory over a simulated lossy path, driven only by the Python surface's
timers (next_timeout / handle_timeout)."""

import asyncio
import hashlib
import subprocess

import pytest

from velk.examples import http3_client

from h3util import free_udp_port  # noqa: E402
from peers import require_binary, wait_udp_bound  # noqa: E402
from test_h3_interop import (BIG, NGTCP2_TLS, big_body, identity,  # noqa: F401
                             with_velk_server)

LOSS = ["-t", "0.1", "-r", "0.1"]


def test_ngtcp2_client_with_loss_fetches_from_velk_server(identity, tmp_path):  # noqa: F811
    gtlsclient = require_binary("gtlsclient")
    port = free_udp_port()
    download = tmp_path / "download"
    download.mkdir()

    async def client() -> tuple[int, str]:
        proc = await asyncio.create_subprocess_exec(
            gtlsclient, *NGTCP2_TLS, *LOSS, "--timeout=30s", "--exit-on-all-streams-close",
            f"--download={download}", "127.0.0.1", str(port), f"https://localhost:{port}/big",
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out, _ = await asyncio.wait_for(proc.communicate(), 100)
        except TimeoutError:
            proc.kill()
            out, _ = await proc.communicate()
            return -1, out.decode(errors="replace")
        return proc.returncode, out.decode(errors="replace")

    rc, log = asyncio.run(with_velk_server(identity, port, client, deadline=110.0))
    assert rc == 0, log[-3000:]
    got = (download / "big").read_bytes() if (download / "big").exists() else b""
    assert len(got) == BIG, (len(got), log[-3000:])
    assert hashlib.sha256(got).digest() == hashlib.sha256(big_body()).digest()
    closes = [line for line in log.splitlines() if "CONNECTION_CLOSE" in line]
    assert all("(0x100)" in line for line in closes), closes


def test_velk_client_fetches_from_ngtcp2_server_with_loss(identity, tmp_path):  # noqa: F811
    gtlsserver = require_binary("gtlsserver")
    key_path, cert_path = identity.write_pem(tmp_path)
    docs = tmp_path / "docs"
    docs.mkdir()
    body = big_body()
    (docs / "big.bin").write_bytes(body)
    port = free_udp_port()

    async def run() -> list[http3_client.Result]:
        proc = await asyncio.create_subprocess_exec(
            gtlsserver, *NGTCP2_TLS, *LOSS, "--timeout=30s", f"--htdocs={docs}", "127.0.0.1",
            str(port), key_path, cert_path,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            await wait_udp_bound(port, "gtlsserver", proc)
            return await http3_client.fetch("127.0.0.1", port, [(b"GET", b"/big.bin", None)],
                                            pinned=identity.der, deadline=100.0)
        finally:
            proc.kill()
            await proc.wait()

    [result] = asyncio.run(run())
    assert result.error is None, result.error
    assert result.status == 200
    assert hashlib.sha256(bytes(result.body)).digest() == hashlib.sha256(body).digest()


# ---- in memory, through the Python surface's timers ------------------------------------------


def lossy_download(identity, loss: float, seed: int,  # noqa: F811
                   size: int, client_options: dict | None = None,
                   windows: dict | None = None
                   ) -> tuple[bytes, int, int, dict[str, int], dict[str, int]]:
    """A velk client (default settings, or `client_options` added) fetches
    `size` bytes from a velk server over a simulated path: 10 ms each way,
    `loss` of the datagrams dropped at random (seeded), a simulated clock
    driven by next_timeout / handle_timeout. Returns the body, the simulated
    microseconds, the datagrams dropped and the server's and the client's
    recovery counters; `windows` receives the client's receive windows."""
    import heapq
    import random

    import velk

    body = hashlib.shake_256(b"lossy").digest(size)
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=identity.der, **(client_options or {}))
    server = velk.H3Connection(velk.SERVER, credentials=identity.credentials)
    conns = (client, server)
    stream = client.send_request(b"GET", b"/big", b"HTTP/3", [(b"host", b"localhost")])
    stream.end_message()
    rng = random.Random(seed)
    path: list[tuple[int, int, int, bytes]] = []
    received = bytearray()
    done = False
    now = 1_000_000
    order = dropped = 0

    def events(side: int) -> None:
        nonlocal done
        conn = conns[side]
        while (ev := conn.next_event()) is not velk.NEED_DATA:
            if ev is velk.CONNECTION_CLOSED:
                return
            if side == 1 and isinstance(ev, velk.EndOfMessage):
                s = conn.stream(ev.stream_id)
                s.send_response(200, [(b"content-length", str(size).encode())])
                s.send_data(body)
                s.end_message()
            elif side == 0 and isinstance(ev, velk.Data):
                conn.consume_data(ev.stream_id, len(ev.data))
                received.extend(ev.data)
            elif side == 0 and isinstance(ev, velk.EndOfMessage):
                done = True

    def send(side: int) -> None:
        nonlocal order, dropped
        for d in conns[side].data_to_send():
            if rng.random() < loss:
                dropped += 1
                continue
            heapq.heappush(path, (now + 10_000, order, 1 - side, d))
            order += 1

    send(0)
    for _ in range(200_000):
        if done:
            break
        times = [path[0][0]] if path else []
        times += [t for t in (c.next_timeout() for c in conns) if t is not None]
        assert times, "nothing left to happen"
        now = max(now, min(times))
        while path and path[0][0] <= now:
            _, _, to, d = heapq.heappop(path)
            conns[to].receive_datagram(d, now)
            events(to)
        for side, conn in enumerate(conns):
            due = conn.next_timeout()
            if due is not None and due <= now:
                conn.handle_timeout(now)
                events(side)
                after = conn.next_timeout()
                assert after is None or after > now, "a deadline came due twice"
        send(0)
        send(1)
    assert done, f"stopped at {len(received)} bytes"
    assert not client.is_closed() and not server.is_closed()
    if windows is not None:
        windows.update(client._flow_windows())
    return (bytes(received), now - 1_000_000, dropped, server._recovery_stats(),
            client._recovery_stats())


def test_in_memory_download_over_a_lossy_path(identity):  # noqa: F811
    for loss, seed in ((0.0, 1), (0.05, 2), (0.2, 3)):
        got, elapsed, dropped, server, client = lossy_download(identity, loss, seed, 1 << 20)
        assert hashlib.sha256(got).digest() == hashlib.sha256(
            hashlib.shake_256(b"lossy").digest(1 << 20)).digest()
        assert (dropped > 0) == (loss > 0)
        # Data is sent again only after a loss; data that had arrived comes
        # again only from a probe (its acknowledgment was lost) or a loss
        # declared too early.
        assert (server["packets_lost"] > 0) == (loss > 0), server
        assert (server["stream_bytes_resent"] > 0) == (loss > 0), server
        if not server["spurious_losses"] and not server["probe_timeouts"]:
            assert client["stream_bytes_received_twice"] == 0, (server, client)
        # Within a generous bound of simulated time (20 ms round trips).
        assert elapsed < (5_000_000 if loss < 0.1 else 60_000_000), (loss, elapsed)


@pytest.mark.parametrize("options, grows", [
    ({}, True),
    ({"max_stream_window": 1 << 20, "max_connection_window": 1 << 20}, True),
    ({"max_stream_window": 0, "max_connection_window": 0}, False),
])
def test_default_windows_grow_over_a_20ms_path(identity, options, grows):  # noqa: F811
    # A client's default windows: 64 KiB for the connection, 256 KiB per
    # stream. A reader that keeps up makes them grow, up to the caps.
    windows: dict[str, int] = {}
    got, elapsed, _, _, _ = lossy_download(identity, 0.0, 1, 4 << 20, options, windows)
    assert len(got) == 4 << 20
    connection_cap = options.get("max_connection_window", 24 << 20)
    stream_cap = options.get("max_stream_window", 16 << 20)
    if grows:
        assert 64 << 10 < windows["connection"] <= connection_cap, windows
        assert 256 << 10 < windows["largest_stream"] <= stream_cap, windows
    else:
        assert windows["connection"] == 64 << 10, windows
        assert windows["largest_stream"] == 0, windows
