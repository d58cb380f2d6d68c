"""The example clients and server over loopback TCP: every loop ends on a close,
a reset or GOAWAY instead of waiting or spinning, and bodies are capped.

Each test runs its asyncio code under `run`, whose deadline also stops a loop
that spins without ever awaiting (the fault these tests exist for)."""

import asyncio
import signal
import socket
import struct

import pytest

import velk
from h2peer import PREFACE, frame
from velk.examples import http1_client, http2_client
from velk.examples.server import MAX_REQUEST_BODY, start_server

LOCAL = "127.0.0.1"
HOST = [(b"host", LOCAL.encode())]
GET = (b"GET", b"/", HOST)
PROTOCOL_ERROR = 1
INTERNAL_ERROR = 2


def run(coro, seconds=10.0):
    """asyncio.run with a deadline. SIGALRM interrupts the main thread even in
    a loop that never yields to the event loop, where wait_for cannot."""
    def expire(signum, frame):
        raise TimeoutError(f"still running after {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        return asyncio.run(coro)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def reset(writer):
    """Closes with RST instead of FIN."""
    writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                struct.pack("ii", 1, 0))
    writer.transport.abort()


async def listen(handler):
    """A loopback server running `handler(reader, writer)` per connection."""
    async def guarded(reader, writer):
        try:
            await handler(reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(guarded, LOCAL, 0)
    return server, server.sockets[0].getsockname()[1]


# ------------------------------------------------ HTTP/1.1 client: server closes

def h1_peer(reply=b"", read=True, rst=False):
    async def handler(reader, writer):
        if read:
            await reader.readuntil(b"\r\n\r\n")
        writer.write(reply)
        await writer.drain()
        if rst:
            reset(writer)
    return handler


@pytest.mark.parametrize("peer, outcome", [
    pytest.param(h1_peer(read=False), ConnectionError, id="before-request"),
    # A request left unanswered at end of input is the server's failure.
    pytest.param(h1_peer(), velk.RemoteProtocolError, id="after-request"),
    pytest.param(h1_peer(rst=True), ConnectionError, id="reset"),
    pytest.param(h1_peer(b"HTTP/1.1 100 Continue\r\n\r\n"), velk.RemoteProtocolError,
                 id="after-100"),
    pytest.param(h1_peer(b"HTTP/1.1 200 OK\r\nContent-"), velk.RemoteProtocolError,
                 id="mid-head"),
    pytest.param(h1_peer(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                 velk.RemoteProtocolError, id="mid-body"),
    pytest.param(h1_peer(b"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + b"x" * 2000),
                 http1_client.ReplyTooLarge, id="reply-over-limit"),
    pytest.param(h1_peer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"),
                 200, id="connection-close"),
])
def test_h1_client_ends_when_server_closes(peer, outcome):
    async def go():
        server, port = await listen(peer)
        async with server:
            client = await http1_client.Client.connect(LOCAL, port, max_reply_body=1000)
            if isinstance(outcome, int):
                assert (await client.request(*GET)).status == outcome
            else:
                with pytest.raises(outcome):
                    await client.request(*GET)
            # The connection is done with: the next request fails at once.
            with pytest.raises(ConnectionError, match="closed"):
                await client.request(*GET)
            await client.close()

    run(go())


# ------------------------------------------ HTTP/2 client: server closes or leaves

async def h2_serve_until(reader, writer, requests):
    """Plays an HTTP/2 server until `requests` request heads have arrived;
    returns its connection."""
    conn = velk.H2Connection(velk.SERVER)
    seen = 0
    while seen < requests:
        data = await reader.read(65536)
        if not data:
            raise ConnectionError("client left")
        conn.receive_data(data)
        while (ev := conn.next_event()) is not velk.NEED_DATA:
            seen += isinstance(ev, velk.Request)
        writer.write(conn.data_to_send())
    return conn


async def stay_open(reader):
    while await reader.read(65536):
        pass


def h2_peer(then):
    async def handler(reader, writer):
        conn = await h2_serve_until(reader, writer, 1)
        await then(conn, reader, writer)
    return handler


async def closes(conn, reader, writer):
    writer.write_eof()
    await stay_open(reader)


async def resets(conn, reader, writer):
    reset(writer)


async def goaway_unprocessed(conn, reader, writer):
    conn.close(0, last_stream_id=0)
    writer.write(conn.data_to_send())
    await stay_open(reader)


async def goaway_error(conn, reader, writer):
    conn.close(INTERNAL_ERROR, last_stream_id=1)
    writer.write(conn.data_to_send())
    await stay_open(reader)


async def breaks_protocol(conn, reader, writer):
    writer.write(frame(1, 4, 0, b"x"))  # HEADERS on stream 0
    await stay_open(reader)


@pytest.mark.parametrize("then, message", [
    pytest.param(closes, "closed the connection", id="close"),
    pytest.param(resets, None, id="reset"),
    pytest.param(goaway_unprocessed, "stream 1 not processed", id="goaway"),
    pytest.param(goaway_error, "error code 2", id="goaway-error"),
    pytest.param(breaks_protocol, "broke the protocol", id="protocol-error"),
])
def test_h2_client_ends_when_server_closes_or_goes_away(then, message):
    async def go():
        server, port = await listen(h2_peer(then))
        async with server:
            client = await http2_client.Client.connect(LOCAL, port)
            # Beyond the initial window: part of the body waits for credit
            # the server never gives.
            with pytest.raises(ConnectionError, match=message):
                await client.request(b"POST", b"/echo", HOST, body=[b"x" * 200_000])
            await asyncio.wait_for(client.reader_task, 5)  # the reader ended by itself
            with pytest.raises(ConnectionError):
                await client.request(*GET)
            await client.close()

    run(go())


def test_h2_client_completes_streams_a_goaway_covers():
    # Streams 1 and 3 are open; GOAWAY names 1 as the last one processed:
    # stream 3 fails at once, stream 1 still gets its answer, then the
    # connection ends although the server leaves the socket open.
    async def handler(reader, writer):
        conn = await h2_serve_until(reader, writer, 2)
        conn.close(0, last_stream_id=1)
        conn.stream(1).send_response(200, [(b"content-length", b"2")])
        conn.stream(1).send_data(b"ok")
        conn.stream(1).end_message()
        writer.write(conn.data_to_send())
        await stay_open(reader)

    async def go():
        server, port = await listen(handler)
        async with server:
            client = await http2_client.Client.connect(LOCAL, port)
            first = asyncio.create_task(client.request(*GET))
            second = asyncio.create_task(client.request(*GET))
            with pytest.raises(ConnectionError, match="stream 3 not processed"):
                await second
            reply = await first
            assert (reply.stream_id, reply.status, reply.body) == (1, 200, b"ok")
            await asyncio.wait_for(client.reader_task, 5)
            with pytest.raises(ConnectionError, match="GOAWAY"):
                await client.request(*GET)
            await client.close()

    run(go())


# ---------------------------------------------- the example server ends its loops

H2_OPEN = PREFACE + frame(4, 0, 0)                      # preface and empty SETTINGS
H2_GET = frame(1, 5, 1, b"\x82\x86\x84\x41\x01h")      # GET http://h/, END_STREAM|END_HEADERS
GOAWAY = frame(7, 0, 0, struct.pack(">II", 0, 0))
GOAWAY_ERROR = frame(7, 0, 0, struct.pack(">II", 0, PROTOCOL_ERROR))
HEAD_10 = b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"


@pytest.mark.parametrize("send, then, answer", [
    pytest.param(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "half-close", b"hello from velk\n",
                 id="h1-between-requests"),
    pytest.param(b"GET / HTTP/1.1\r\nHost: h\r\n", "half-close", b"HTTP/1.1 400 ",
                 id="h1-mid-head"),
    pytest.param(HEAD_10 + b"abc", "half-close", b"HTTP/1.1 400 ", id="h1-mid-body"),
    pytest.param(HEAD_10 + b"abc", "reset", None, id="h1-reset"),
    pytest.param(H2_OPEN, "half-close", b"", id="h2-after-preface"),
    pytest.param(H2_OPEN + H2_GET, "reset", None, id="h2-reset"),
    # GOAWAY needs no half-close: the server answers what is open, then ends.
    pytest.param(H2_OPEN + H2_GET + GOAWAY, "stay", b"hello from velk\n", id="h2-goaway"),
    pytest.param(H2_OPEN + GOAWAY_ERROR, "stay", b"", id="h2-goaway-error"),
    # A damaged preface is answered the HTTP/2 way: SETTINGS, then
    # GOAWAY(PROTOCOL_ERROR) with last stream id 0.
    pytest.param(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", "stay",
                 frame(7, 0, 0, struct.pack(">II", 0, PROTOCOL_ERROR)), id="h2-broken-preface"),
    # A request line that departs from the preface earlier stays HTTP/1.1.
    pytest.param(b"PRI * HTTP/1.1\r\nHost: h\r\n\r\n", "half-close", b"HTTP/1.1 ",
                 id="h1-pri-method"),
])
def test_server_ends_each_connection(send, then, answer):
    async def go():
        server = await start_server(LOCAL, 0)
        port = server.sockets[0].getsockname()[1]
        reader, writer = await asyncio.open_connection(LOCAL, port)
        writer.write(send)
        got = None
        if then == "reset":
            await asyncio.sleep(0.05)
            reset(writer)
        else:
            if then == "half-close":
                writer.write_eof()
            got = await asyncio.wait_for(reader.read(), 5)  # up to the server's close
            writer.close()
        # The server has ended the connection on its side too.
        async with asyncio.timeout(5):
            while server.connections:
                await asyncio.sleep(0.01)
        await server.close()
        return got

    got = run(go())
    if answer is not None:
        assert answer in got


# ------------------------------------------------------------ request body limit

FRAMING = {
    "length": lambda n: [(b"Content-Length", b"%d" % n)],
    "chunked": lambda n: [(b"Transfer-Encoding", b"chunked")],
    "h2c": lambda n: [(b"Content-Length", b"%d" % n), (b"Connection", b"Upgrade, HTTP2-Settings"),
                      (b"Upgrade", b"h2c"), (b"HTTP2-Settings", b"")],
}


@pytest.mark.parametrize("protocol, framing, size, status", [
    ("h1", "length", MAX_REQUEST_BODY, 200),
    ("h1", "length", MAX_REQUEST_BODY + 1, 413),    # refused by its Content-Length
    ("h1", "chunked", MAX_REQUEST_BODY, 200),
    ("h1", "chunked", MAX_REQUEST_BODY + 1, 413),   # refused as it grows
    ("h1", "h2c", MAX_REQUEST_BODY + 1, 413),       # no upgrade for it either
    ("h2", None, MAX_REQUEST_BODY, 200),
    ("h2", None, MAX_REQUEST_BODY + 1, 413),
])
def test_request_body_limit(protocol, framing, size, status):
    body = [b"b" * min(65536, size - i) for i in range(0, size, 65536)]

    async def go():
        server = await start_server(LOCAL, 0)
        port = server.sockets[0].getsockname()[1]
        async with server:
            if protocol == "h1":
                client = await http1_client.Client.connect(LOCAL, port)
                reply = await client.request(b"POST", b"/echo", HOST + FRAMING[framing](size),
                                             body=body)
                # A refused request ends the connection; an accepted one keeps it.
                assert client.closed == (status == 413)
            else:
                client = await http2_client.Client.connect(LOCAL, port)
                reply = await client.request(b"POST", b"/echo", HOST, body=body)
                # The refusal is confined to its stream.
                assert (await client.request(*GET)).body == b"hello from velk\n"
            await client.close()
        return reply

    reply = run(go())
    assert reply.status == status
    if status == 200:
        assert reply.body == b"".join(body)


@pytest.mark.parametrize("module", [http1_client, http2_client], ids=["h1", "h2"])
def test_reply_body_limit(module):
    async def go():
        server = await start_server(LOCAL, 0)
        port = server.sockets[0].getsockname()[1]
        async with server:
            client = await module.Client.connect(LOCAL, port, max_reply_body=1000)
            with pytest.raises(module.ReplyTooLarge):
                await client.request(b"POST", b"/echo", HOST + [(b"content-length", b"1001")],
                                     body=[b"r" * 1001])
            if module is http2_client:
                # Only the stream was cancelled; the connection carries on.
                assert (await client.request(*GET)).status == 200
            else:
                with pytest.raises(ConnectionError):
                    await client.request(*GET)
            await client.close()

    run(go())


# ---- HTTP/3 over loopback UDP ------------------------------------------------------------


@pytest.fixture(scope="module")
def h3_identity():
    import h3util  # cryptography, for the certificate
    return h3util.Identity()


def h3_fetch(identity, requests, *, max_body=1 << 20, max_reply=64 << 20, app=None,
             on_endpoint=None, transport_params=None):
    from h3util import free_udp_port
    from velk.examples import http3_client, http3_server

    port = free_udp_port()
    routes = {} if app is None else {"app": app}

    async def go():
        ready = asyncio.Event()
        server = asyncio.create_task(http3_server.serve(
            port, identity.der, identity.scalar, deadline=20.0, ready=ready, max_body=max_body,
            on_endpoint=on_endpoint, **routes))
        await ready.wait()
        try:
            return await http3_client.fetch(LOCAL, port, requests, pinned=identity.der,
                                            max_body=max_reply, deadline=15.0,
                                            transport_params=transport_params)
        finally:
            server.cancel()
            try:
                await server
            except asyncio.CancelledError:
                pass

    return run(go(), 30.0)


def test_h3_example_routes(h3_identity):
    hello, chunked, empty, missing, head = h3_fetch(h3_identity, [
        (b"GET", b"/", None), (b"GET", b"/chunked", None), (b"GET", b"/empty", None),
        (b"GET", b"/nothing", None), (b"HEAD", b"/", None)])
    assert (hello.status, bytes(hello.body)) == (200, b"hello from velk\n")
    assert bytes(chunked.body) == b"one two three\n" and chunked.trailers == [(b"x-pieces", b"3")]
    assert (empty.status, bytes(empty.body)) == (204, b"")
    assert missing.status == 404
    assert (head.status, bytes(head.body)) == (200, b"")
    assert all(r.error is None for r in (hello, chunked, empty, missing, head))


@pytest.mark.parametrize("size, status", [(1000, 200), (1001, 413)])
def test_h3_request_body_limit(h3_identity, size, status):
    # The refusal is confined to its stream: the next request is answered.
    reply, after = h3_fetch(h3_identity, [(b"POST", b"/echo", b"q" * size), (b"GET", b"/", None)],
                            max_body=1000)
    assert reply.status == status and after.status == 200
    if status == 200:
        assert bytes(reply.body) == b"q" * size


@pytest.fixture(scope="module")
def www(tmp_path_factory):
    """A served directory: a small file, a 20 MiB one, a subdirectory, a
    symlink inside and one out; and a file beside it that must stay unread."""
    import hashlib
    import os

    base = tmp_path_factory.mktemp("www")
    root = base / "root"
    (root / "sub").mkdir(parents=True)
    (root / "hello.txt").write_bytes(b"hello file\n")
    (root / "sub" / "a b.txt").write_bytes(b"spaced\n")
    big = os.urandom(20 << 20)
    (root / "big.bin").write_bytes(big)
    (base / "secret").write_bytes(b"outside\n")
    (root / "inside").symlink_to(root / "hello.txt")
    (root / "out").symlink_to(base / "secret")
    return root, hashlib.sha256(big).hexdigest()


@pytest.mark.parametrize("method, target, status, body", [
    (b"GET", b"/hello.txt", 200, b"hello file\n"),
    (b"GET", b"/sub/a%20b.txt", 200, b"spaced\n"),
    (b"GET", b"/hello.txt?x=1", 200, b"hello file\n"),
    (b"GET", b"/inside", 200, b"hello file\n"),
    (b"HEAD", b"/hello.txt", 200, b""),
    (b"GET", b"/missing", 404, b"not found\n"),
    (b"GET", b"/sub", 404, b"not found\n"),
    (b"GET", b"/../secret", 404, b"not found\n"),
    (b"GET", b"/sub/../../secret", 404, b"not found\n"),
    (b"GET", b"/%2e%2e/secret", 404, b"not found\n"),
    (b"GET", b"/%2E%2E%2Fsecret", 404, b"not found\n"),
    (b"GET", b"/out", 404, b"not found\n"),
    (b"GET", b"//etc/passwd", 404, b"not found\n"),
    (b"GET", b"/hello.txt%00", 404, b"not found\n"),
    (b"POST", b"/hello.txt", 405, b"method not allowed\n"),
])
def test_h3_example_serves_files_only_under_its_directory(h3_identity, www, method, target,
                                                           status, body):
    from velk.examples.static_files import FileApp

    [reply] = h3_fetch(h3_identity, [(method, target, b"" if method == b"POST" else None)],
                       app=FileApp(str(www[0])))
    assert reply.error is None
    assert (reply.status, bytes(reply.body)) == (status, body)
    if status == 200:
        length = dict(reply.headers)[b"content-length"]
        assert length == str(len(b"hello file\n" if method == b"HEAD" else body)).encode()


def test_h3_example_client_announces_the_windows_it_is_given(h3_identity):
    # The server reads the client's transport parameters: the windows given
    # to fetch, velk's defaults without them.
    from velk.endpoint import _read_varint
    from velk.examples.routes import respond

    def windows(params: bytes) -> dict[int, int]:
        found, offset = {}, 0
        while offset < len(params):
            pid, offset = _read_varint(params, offset)
            length, offset = _read_varint(params, offset)
            if pid in (0x04, 0x05, 0x06, 0x07):
                found[pid] = _read_varint(params[offset:offset + length], 0)[0]
            offset += length
        return found

    seen: list[dict[int, int]] = []
    endpoints = []

    def app(stream, req, body, trailers):
        for conn in endpoints[0].connections():
            seen.append(windows(conn.peer_transport_parameters() or b""))
        return respond(stream, req, body, trailers)

    big = {"initial_max_data": 15 << 20, "initial_max_stream_data_bidi_local": 6 << 20,
           "initial_max_stream_data_bidi_remote": 6 << 20, "initial_max_stream_data_uni": 6 << 20}
    [reply] = h3_fetch(h3_identity, [(b"GET", b"/", None)], app=app,
                       on_endpoint=endpoints.append, transport_params=big)
    assert reply.status == 200
    assert seen[-1] == {0x04: 15 << 20, 0x05: 6 << 20, 0x06: 6 << 20, 0x07: 6 << 20}
    endpoints.clear()
    [reply] = h3_fetch(h3_identity, [(b"GET", b"/", None)], app=app,
                       on_endpoint=endpoints.append)
    assert reply.status == 200 and seen[-1][0x04] < 15 << 20


# Runs the module named by argv[1] as __main__, then prints the process's
# peak RSS ("VmHWM: <n> kB").
REPORT_PEAK_RSS = """
import runpy, sys
del sys.argv[0]
try:
    runpy.run_module(sys.argv[0], run_name="__main__", alter_sys=True)
finally:
    with open("/proc/self/status") as f:
        print(next(line for line in f if line.startswith("VmHWM:")), flush=True)
"""


def test_h3_example_client_writes_a_big_file_without_holding_it(h3_identity, www, tmp_path):
    # Server (--www) and client (--output) as processes: the body matches by
    # sha256, and the client's peak RSS for 20 MiB stays within 8 MiB of its
    # peak for an 11-byte file (holding the body would add 20 MiB or more).
    import hashlib
    import os
    import subprocess
    import sys

    import peers
    from h3util import free_udp_port

    root, digest = www
    cert, key = tmp_path / "c.der", tmp_path / "k.bin"
    cert.write_bytes(h3_identity.der)
    key.write_bytes(h3_identity.scalar)
    port = free_udp_port()
    server = subprocess.Popen([sys.executable, "-m", "velk.examples.http3_server", "--port",
                               str(port), "--cert", str(cert), "--key", str(key),
                               "--www", str(root)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def download(path: str, output) -> int:
        """The client's peak RSS in KiB. It is read from the process's own
        VmHWM: its rusage would count the RSS of the forked test process."""
        log = tmp_path / "client.log"
        with open(log, "wb") as out:
            client = subprocess.Popen([sys.executable, "-c", REPORT_PEAK_RSS,
                                       "velk.examples.http3_client", "--port", str(port),
                                       "--pin", str(cert), "--deadline", "60",
                                       "--output", str(output), path],
                                      stdout=out, stderr=subprocess.STDOUT)
            try:
                assert client.wait(timeout=90) == 0, log.read_text()
            finally:
                if client.poll() is None:
                    client.kill()
                    client.wait()
        return int(log.read_text().rsplit("VmHWM:", 1)[1].split()[0])

    try:
        run(peers.wait_udp_bound(port, "the HTTP/3 example server"), 15.0)
        small = download("/hello.txt", tmp_path / "small")
        big = download("/big.bin", tmp_path / "big")
    finally:
        server.terminate()
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    assert (tmp_path / "small").read_bytes() == b"hello file\n"
    assert hashlib.sha256((tmp_path / "big").read_bytes()).hexdigest() == digest
    assert os.path.getsize(tmp_path / "big") == 20 << 20
    assert big - small < 8 << 10, (small, big)  # KiB


def test_h3_example_server_sends_the_close_of_a_failed_handshake(h3_identity):
    # A ClientHello without a protocol in common: the server's CRYPTO_ERROR
    # (0x100 + no_application_protocol) reaches the client before the server
    # forgets the connection.
    from h3util import free_udp_port
    from velk.examples import http3_server

    port = free_udp_port()
    client = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                               server_certificate=h3_identity.der, alpn=b"h2")

    class Inbox(asyncio.DatagramProtocol):
        def __init__(self) -> None:
            self.queue: asyncio.Queue[bytes] = asyncio.Queue()

        def datagram_received(self, data, addr) -> None:
            self.queue.put_nowait(data)

    async def go():
        ready = asyncio.Event()
        server = asyncio.create_task(http3_server.serve(
            port, h3_identity.der, h3_identity.scalar, deadline=10.0, ready=ready))
        await ready.wait()
        inbox = Inbox()
        transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(
            lambda: inbox, remote_addr=(LOCAL, port))
        try:
            for d in client.data_to_send():
                transport.sendto(d)
            client.receive_datagram(await asyncio.wait_for(inbox.queue.get(), 5.0), 1_000)
        finally:
            transport.close()
            server.cancel()
            try:
                await server
            except asyncio.CancelledError:
                pass

    run(go(), 15.0)
    info = client.close_info()
    assert info is not None and info.error_code == 0x178 and client.is_closed()


def test_h3_reply_body_limit(h3_identity):
    big, after = h3_fetch(h3_identity, [(b"POST", b"/echo", b"r" * 2000), (b"GET", b"/", None)],
                          max_reply=1000)
    assert big.error == "response body too large"
    assert after.status == 200 and bytes(after.body) == b"hello from velk\n"


# ---- floods and shutdown ------------------------------------------------------------------


def junk_initial(i: int) -> bytes:
    """A version-1 Initial header around a payload that opens nothing: no
    cryptography needed to send it."""
    head = b"\xc3\x00\x00\x00\x01\x08" + i.to_bytes(8, "big") + b"\x08" + b"s" * 8 + b"\x00"
    body = bytes((i * 7 + k) & 0xFF for k in range(1200 - len(head) - 2))
    return head + (0x4000 | len(body)).to_bytes(2, "big") + body


def test_h3_example_serves_a_client_after_junk_and_half_open_floods(h3_identity):
    # Junk Initials from 300 ports leave nothing behind, and 300 real
    # handshakes that never go on give way to a new client once the
    # connection table is full: the real client is served.
    from h3util import free_udp_port
    from velk.examples import http3_client, http3_server

    port = free_udp_port()
    half_open = 300
    assert half_open > http3_server.MAX_CONNECTIONS

    async def go():
        ready = asyncio.Event()
        server = asyncio.create_task(http3_server.serve(
            port, h3_identity.der, h3_identity.scalar, deadline=40.0, ready=ready))
        await ready.wait()
        sockets = []
        try:
            for i in range(300):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sockets.append(s)
                s.sendto(junk_initial(i), (LOCAL, port))
                if i % 32 == 0:
                    await asyncio.sleep(0.01)  # let the server drain its socket
            for i in range(half_open):
                c = velk.H3Connection(velk.CLIENT, server_name=b"localhost",
                                      server_certificate=h3_identity.der)
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sockets.append(s)
                for d in c.data_to_send():
                    s.sendto(d, (LOCAL, port))
                if i % 16 == 0:
                    await asyncio.sleep(0.01)
            await asyncio.sleep(0.2)
            [reply] = await http3_client.fetch(LOCAL, port, [(b"GET", b"/", None)],
                                               pinned=h3_identity.der, deadline=15.0)
            return reply
        finally:
            for s in sockets:
                s.close()
            server.cancel()
            try:
                await server
            except asyncio.CancelledError:
                pass

    reply = run(go(), 60.0)
    assert reply.error is None and reply.status == 200


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_tcp_example_server_stops_on_signal(sig):
    import time

    from conftest import start_example_server

    proc, port = start_example_server("velk.examples.server")
    idle = socket.create_connection((LOCAL, port))
    trickle = socket.create_connection((LOCAL, port))
    trickle.sendall(b"GET / HTTP/1.1\r\nHo")  # a head that never ends
    try:
        start = time.monotonic()
        proc.send_signal(sig)
        assert proc.wait(timeout=2.0) == 0
        assert time.monotonic() - start < 2.0
        # The connections were closed by the server, not left hanging.
        idle.settimeout(2.0)
        assert idle.recv(100) == b""
    finally:
        idle.close()
        trickle.close()
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_h3_example_server_stops_on_signal_under_a_flood(h3_identity, tmp_path, sig):
    import subprocess
    import sys
    import threading
    import time

    import peers
    from h3util import free_udp_port

    cert, key = tmp_path / "c.der", tmp_path / "k.bin"
    cert.write_bytes(h3_identity.der)
    key.write_bytes(h3_identity.scalar)
    port = free_udp_port()
    proc = subprocess.Popen([sys.executable, "-m", "velk.examples.http3_server", "--port",
                             str(port), "--cert", str(cert), "--key", str(key)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    flooding = threading.Event()
    flooding.set()

    def flood() -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            i = 0
            end = time.monotonic() + 5.0
            while flooding.is_set() and time.monotonic() < end:
                s.sendto(junk_initial(i), (LOCAL, port))
                i += 1

    try:
        run(peers.wait_udp_bound(port, "the HTTP/3 example server"), 15.0)
        flooder = threading.Thread(target=flood)
        flooder.start()
        time.sleep(0.5)
        start = time.monotonic()
        proc.send_signal(sig)
        assert proc.wait(timeout=2.0) == 0
        assert time.monotonic() - start < 2.0
    finally:
        flooding.clear()
        if proc.poll() is None:
            proc.kill()
        proc.wait()
