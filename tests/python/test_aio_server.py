"""velk.aio in process: flow control end to end in both directions, graceful
shutdown (GOAWAY, requests in flight finished), the connection and body caps,
a failing handler, and the client (`connect`) over TLS on both protocols."""

from __future__ import annotations

import asyncio
import hashlib
import socket
import ssl

import pytest

import velk
from velk.aio import Exchange, Limits, connect, serve, tls_context
from peers import require_module

h2_connection = require_module("h2.connection")
h2_config = require_module("h2.config")
h2_events = require_module("h2.events")
require_module("cryptography")
from velk.examples.certs import SelfSigned  # noqa: E402

WAIT = 10  # every wait in these tests ends within this many seconds


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 3 * WAIT))


class H2Peer:
    """An h2 (the Python package) client on an asyncio socket."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.reader, self.writer = reader, writer
        self.conn = h2_connection.H2Connection(h2_config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.flush()

    @classmethod
    async def open(cls, port: int) -> H2Peer:
        return cls(*await asyncio.open_connection("127.0.0.1", port))

    def flush(self) -> None:
        self.writer.write(self.conn.data_to_send())

    def request(self, sid: int, path: str, end: bool = True) -> None:
        self.conn.send_headers(sid, [(":method", "GET" if end else "POST"), (":scheme", "http"),
                                     (":authority", "127.0.0.1"), (":path", path)],
                               end_stream=end)
        self.flush()

    async def events(self, timeout: float) -> list:
        """Events of what arrives within `timeout` ([] when nothing does)."""
        try:
            data = await asyncio.wait_for(self.reader.read(1 << 20), timeout)
        except TimeoutError:
            return []
        if not data:
            return [None]  # closed
        evs = self.conn.receive_data(data)
        for ev in evs:
            if isinstance(ev, h2_events.DataReceived):
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        self.flush()
        return evs


def test_h2_upload_stops_at_the_buffer_until_the_handler_reads():
    body_buffer = 64 << 10
    size = 4 << 20
    release = asyncio.Event()
    got: dict[str, object] = {}

    async def handler(ex: Exchange) -> None:
        await release.wait()
        digest = hashlib.sha256()
        while piece := await ex.receive():
            digest.update(piece)
        got["sha"] = digest.hexdigest()
        await ex.start_response(200, [], b"done", end=True)

    async def main() -> int:
        server = await serve(handler, limits=Limits(body_buffer=body_buffer))
        peer = await H2Peer.open(server.port)
        peer.request(1, "/", end=False)
        blob = bytes(range(256)) * (size // 256)
        sent = 0
        stalled_at = None
        finished = False
        while not finished:
            window = min(peer.conn.local_flow_control_window(1), size - sent, 16384)
            if window > 0:
                peer.conn.send_data(1, blob[sent:sent + window], end_stream=sent + window == size)
                sent += window
                peer.flush()
                await peer.writer.drain()
                continue
            evs = await peer.events(0.5 if stalled_at is None else WAIT)
            if not evs and stalled_at is None:
                stalled_at = sent  # nothing more granted: the server holds the line
                release.set()
            finished = any(isinstance(e, h2_events.StreamEnded) for e in evs)
            assert evs or stalled_at is not None, "no progress"
            if sent == size:
                while not finished:
                    evs = await peer.events(WAIT)
                    assert evs
                    finished = any(isinstance(e, h2_events.StreamEnded) for e in evs)
        peer.writer.close()
        await server.close()
        assert stalled_at is not None
        return stalled_at

    stalled_at = run(main())
    # The handler's buffer, plus the window the client had, plus a frame.
    assert stalled_at <= body_buffer + 65535 + 16384
    assert got["sha"] == hashlib.sha256(bytes(range(256)) * (size // 256)).hexdigest()


@pytest.mark.parametrize("protocol", ["h1", "h2"])
def test_download_to_a_client_that_stops_reading_is_not_buffered(protocol):
    piece = b"x" * (64 << 10)
    seen: dict[str, int] = {}
    stop = asyncio.Event()

    async def handler(ex: Exchange) -> None:
        await ex.start_response(200, [(b"content-length", str(64 * len(piece)).encode())])
        carrier = ex._carrier
        for i in range(64):
            await ex.send(piece)
            buffered = carrier.link.transport.get_write_buffer_size()
            if protocol == "h2":
                buffered += carrier.conn.stream(ex.stream_id).pending_bytes or 0
            seen["max"] = max(seen.get("max", 0), buffered)
            seen["sent"] = i + 1
        stop.set()

    async def main() -> None:
        server = await serve(handler, limits=Limits(write_timeout=WAIT))
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", server.port))
        sock.setblocking(False)
        loop = asyncio.get_running_loop()
        if protocol == "h1":
            await loop.sock_sendall(sock, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        else:
            peer = h2_connection.H2Connection(h2_config.H2Configuration(client_side=True))
            peer.initiate_connection()
            peer.update_settings({h2_config.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1}
                                 if hasattr(h2_config, "SettingCodes") else {4: 2**31 - 1})
            peer.increment_flow_control_window(2**31 - 1 - 65535)
            peer.send_headers(1, [(":method", "GET"), (":scheme", "http"),
                                  (":authority", "x"), (":path", "/")], end_stream=True)
            await loop.sock_sendall(sock, peer.data_to_send())
        await asyncio.sleep(1.0)  # not reading: the handler must be waiting
        assert not stop.is_set()
        sock.close()
        await server.close()

    run(main())
    assert seen["sent"] < 64
    # At most the transport's high-water mark plus one piece, and (HTTP/2)
    # one window's worth parked in the engine.
    assert seen["max"] <= (64 << 10) + len(piece) + 65535


def test_h2_graceful_shutdown_finishes_in_flight_and_refuses_new_streams():
    # velk's own client engine here: it keeps a connection going after GOAWAY.
    release = asyncio.Event()

    async def handler(ex: Exchange) -> None:
        await release.wait()
        await ex.start_response(200, [], b"finished", end=True)

    async def main() -> list:
        server = await serve(handler)
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        conn = velk.H2Connection(velk.CLIENT)
        conn.initiate_connection()
        conn.send_request(b"GET", b"/", b"2", [(b"host", b"x")]).end_message()
        writer.write(conn.data_to_send())
        await asyncio.sleep(0.2)
        closing = asyncio.create_task(server.close())
        events: list = []

        async def until(predicate) -> None:
            while not predicate():
                data = await asyncio.wait_for(reader.read(65536), WAIT)
                if not data:
                    return
                conn.receive_data(data)
                while (ev := conn.next_event()) is not velk.NEED_DATA:
                    events.append(ev)
                writer.write(conn.data_to_send())

        await asyncio.sleep(0.2)
        # A stream the client opens before it reads the GOAWAY crossing it.
        late = conn.send_request(b"GET", b"/", b"2", [(b"host", b"x")])
        late.end_message()
        writer.write(conn.data_to_send())
        await until(lambda: any(isinstance(e, velk.GoAway) for e in events))
        await until(lambda: any(isinstance(e, velk.RstStream) for e in events))
        release.set()
        await until(lambda: False)  # until the server closes the connection
        await asyncio.wait_for(closing, WAIT)
        with pytest.raises(OSError):
            await asyncio.open_connection("127.0.0.1", server.port)
        return events

    events = run(main())
    goaway = next(e for e in events if isinstance(e, velk.GoAway))
    assert (goaway.error_code, goaway.last_stream_id) == (0, 1)
    assert [(e.stream_id, e.error_code) for e in events if isinstance(e, velk.RstStream)] == \
        [(3, 7)]  # REFUSED_STREAM: safe for the client to retry
    assert b"".join(e.data for e in events if isinstance(e, velk.Data) and e.stream_id == 1) \
        == b"finished"
    assert any(isinstance(e, velk.EndOfMessage) and e.stream_id == 1 for e in events)


def test_h1_graceful_shutdown_answers_in_flight_with_connection_close():
    release = asyncio.Event()

    async def handler(ex: Exchange) -> None:
        await release.wait()
        await ex.start_response(200, [], b"finished", end=True)

    async def main() -> bytes:
        server = await serve(handler)
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        writer.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        await asyncio.sleep(0.2)
        closing = asyncio.create_task(server.close())
        await asyncio.sleep(0.2)
        release.set()
        answer = await asyncio.wait_for(reader.read(), WAIT)  # until the server closes
        await asyncio.wait_for(closing, WAIT)
        return answer

    answer = run(main())
    assert answer.startswith(b"HTTP/1.1 200")
    assert b"connection: close" in answer.lower() and answer.endswith(b"finished")


def test_connections_beyond_the_cap_are_closed():
    async def handler(ex: Exchange) -> None:
        await ex.start_response(200, [], b"ok", end=True)

    async def main() -> None:
        server = await serve(handler, limits=Limits(max_connections=1))
        r1, w1 = await asyncio.open_connection("127.0.0.1", server.port)
        w1.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert (await asyncio.wait_for(r1.read(1000), WAIT)).startswith(b"HTTP/1.1 200")
        r2, w2 = await asyncio.open_connection("127.0.0.1", server.port)
        w2.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            assert await asyncio.wait_for(r2.read(1000), WAIT) == b""
        except ConnectionResetError:
            pass
        w1.close()
        await server.close()

    run(main())


@pytest.mark.parametrize("protocol", ["h1", "h2"])
def test_body_over_the_cap_gets_413(protocol):
    async def handler(ex: Exchange) -> None:
        while await ex.receive():
            pass
        await ex.start_response(200, [], b"ok", end=True)

    async def main() -> int:
        server = await serve(handler, limits=Limits(max_body=1000))
        try:
            if protocol == "h1":
                r, w = await asyncio.open_connection("127.0.0.1", server.port)
                w.write(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n")
                return int((await asyncio.wait_for(r.read(1000), WAIT)).split()[1])
            peer = await H2Peer.open(server.port)
            peer.request(1, "/", end=False)
            peer.conn.send_data(1, b"x" * 5000, end_stream=True)
            peer.flush()
            while True:
                evs = await peer.events(WAIT)
                assert evs
                for e in evs:
                    if isinstance(e, h2_events.ResponseReceived):
                        return int(dict(e.headers)[b":status"])
        finally:
            await server.close()

    assert run(main()) == 413


def test_failing_handler_gets_500():
    async def handler(ex: Exchange) -> None:
        raise RuntimeError("boom")

    async def main() -> bytes:
        server = await serve(handler)
        r, w = await asyncio.open_connection("127.0.0.1", server.port)
        w.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = await asyncio.wait_for(r.read(1000), WAIT)
        w.close()
        await server.close()
        return answer

    assert run(main()).startswith(b"HTTP/1.1 500")


@pytest.mark.parametrize("alpn_h2", [True, False], ids=["h2", "http/1.1"])
def test_client_over_tls_with_concurrent_requests(tmp_path, alpn_h2):
    key, cert = SelfSigned().write_pem(tmp_path)

    async def handler(ex: Exchange) -> None:
        digest = hashlib.sha256()
        while piece := await ex.receive():
            digest.update(piece)
        await ex.start_response(200, [(b"x-version", ex.http_version.encode())],
                                digest.hexdigest().encode(), end=True)

    async def main() -> None:
        ctx = tls_context(cert, key)
        if not alpn_h2:
            ctx.set_alpn_protocols(["http/1.1"])
        server = await serve(handler, ssl=ctx)
        client_ctx = ssl.create_default_context(cafile=cert)
        async with await connect("localhost", server.port, ssl=client_ctx) as conn:
            bodies = [bytes([i]) * (100_000 * i) for i in range(1, 6)]
            answers = await asyncio.gather(*(conn.request(b"POST", b"/", [], b)
                                             for b in bodies))
            for body, answer in zip(bodies, answers):
                assert answer.status == 200
                assert answer.body == hashlib.sha256(body).hexdigest().encode()
                assert dict(answer.headers)[b"x-version"] == (b"2" if alpn_h2 else b"1.1")
        await server.close()

    run(main())


def test_h1_client_that_half_closes_still_gets_its_answer():
    async def handler(ex: Exchange) -> None:
        await asyncio.sleep(0.1)  # the client's FIN arrives before the answer
        await ex.start_response(200, [], b"late answer", end=True)

    async def main() -> bytes:
        server = await serve(handler)
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        writer.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        writer.write_eof()
        answer = await asyncio.wait_for(reader.read(), WAIT)
        writer.close()
        await server.close()
        return answer

    answer = run(main())
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"late answer")


UPGRADE_H2C = (b"Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
               b"HTTP2-Settings: AAMAAABkAAQAAP__\r\n")


@pytest.mark.parametrize("fields, body, answer", [
    # Not h2c: served as HTTP/1.1, by one handler call.
    (b"Connection: Upgrade\r\nUpgrade: websocket\r\n", b"", b"HTTP/1.1 200 "),
    (b"Connection: Upgrade\r\nUpgrade: websocket\r\n", b"x" * 70_000, b"HTTP/1.1 200 "),
    # h2c: switched once the HTTP/1.1 body is in, with or without one.
    (UPGRADE_H2C, b"", b"HTTP/1.1 101 "),
    (UPGRADE_H2C, b"x" * 70_000, b"HTTP/1.1 101 "),
], ids=["other-no-body", "other-body", "h2c-no-body", "h2c-body"])
def test_upgrade_request_is_answered_once(fields, body, answer):
    calls: list[int] = []

    async def handler(ex: Exchange) -> None:
        got = b""
        while piece := await ex.receive():
            got += piece
        calls.append(len(got))
        await ex.start_response(200, [(b"content-type", b"text/plain")])
        await ex.end()

    async def go() -> bytes:
        server = await serve(handler, "127.0.0.1", 0)
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        writer.write(b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n%s\r\n%s"
                     % (len(body), fields, body))
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
        await asyncio.sleep(0.1)  # room for a second, wrong, handler call
        writer.close()
        await server.close()
        return head

    head = run(go())
    assert head.startswith(answer)
    assert calls == [len(body)]


@pytest.mark.parametrize("error_code, outcomes", [
    # Stream 1 is covered by the GOAWAY and answered; stream 3 never ran.
    (0, [200, "stream 3 not processed"]),
    (2, ["error code 2", "error code 2"]),
], ids=["no-error", "error"])
def test_client_fails_at_once_the_requests_a_goaway_leaves_out(error_code, outcomes):
    async def server_side(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        conn = velk.H2Connection(velk.SERVER)
        seen = 0
        while seen < 2:
            data = await reader.read(65536)
            if not data:
                return
            conn.receive_data(data)
            while (ev := conn.next_event()) is not velk.NEED_DATA:
                seen += isinstance(ev, velk.Request)
            writer.write(conn.data_to_send())
        conn.close(error_code, last_stream_id=1)
        if error_code == 0:
            conn.stream(1).send_response(200, [(b"content-length", b"0")], end_stream=True)
        writer.write(conn.data_to_send())
        while await reader.read(65536):  # the socket stays open
            pass

    async def go() -> list[object]:
        listener = await asyncio.start_server(server_side, "127.0.0.1", 0)
        port = listener.sockets[0].getsockname()[1]
        async with listener:
            conn = await connect("127.0.0.1", port, http2=True, timeout=WAIT)
            first = asyncio.create_task(conn.request(b"GET", b"/"))
            await asyncio.sleep(0)
            second = asyncio.create_task(conn.request(b"GET", b"/"))
            got = await asyncio.gather(first, second, return_exceptions=True)
            await conn.close()
        return got

    for got, expected in zip(run(go()), outcomes):
        if isinstance(expected, int):
            assert getattr(got, "status", got) == expected
        else:
            assert isinstance(got, ConnectionError) and expected in str(got)


@pytest.mark.parametrize("framing", [b"Content-Length: %d\r\n" % (4 << 20),
                                     b"Transfer-Encoding: chunked\r\n"],
                         ids=["declared", "chunked"])
def test_h1_413_reaches_a_client_still_sending_its_body(framing):
    # The client writes its whole body before it reads: a server that closes
    # with that input unread resets the connection, and the reset can destroy
    # the 413 before the client reads it.
    async def handler(ex: Exchange) -> None:
        while await ex.receive():
            pass
        await ex.start_response(200, [], b"ok", end=True)

    chunk = b"x" * 65536
    body = chunk * 64
    if b"chunked" in framing:
        body = (b"10000\r\n" + chunk + b"\r\n") * 64

    async def main() -> bytes:
        server = await serve(handler, limits=Limits(max_body=1000))
        try:
            r, w = await asyncio.open_connection("127.0.0.1", server.port)
            w.write(b"POST / HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n")
            try:
                for i in range(0, len(body), 65536):
                    w.write(body[i:i + 65536])
                    await asyncio.wait_for(w.drain(), WAIT)
                    await asyncio.sleep(0.001)
            except ConnectionError:
                pass  # the server stopped reading: what it answered is still due
            got = await asyncio.wait_for(r.read(), WAIT)  # up to the server's close
            w.close()
            return got
        finally:
            await server.close()

    assert run(main()).startswith(b"HTTP/1.1 413 ")
