"""Threads sharing one H2Connection and its Stream handles.

Several threads send while another feeds input and drains events; a single
drainer collects the output in order. Afterwards the whole byte stream is
decoded by the `h2` package: every frame must be intact and every stream must
carry exactly what its thread sent.
"""

import struct
import threading

from peers import require_module

require_module("h2")

import h2.config  # noqa: E402
import h2.connection
import h2.events
import h2.exceptions

import velk
from h2peer import PREFACE, frame, h2_conn


SETTINGS, PING, WINDOW_UPDATE = 4, 6, 8
BIG = 2**31 - 1


def decode_all(peer: h2.connection.H2Connection, wire: bytes, back: bytearray | None = None
               ) -> list:
    """Feeds `wire` in pieces, returning credit after each so that the peer's
    own windows never limit what it accepts; the peer's output goes to `back`."""
    events = []
    for i in range(0, len(wire), 8192):
        evs = peer.receive_data(wire[i:i + 8192])
        for e in evs:
            if isinstance(e, h2.events.DataReceived) and e.flow_controlled_length:
                try:
                    peer.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                except h2.exceptions.StreamClosedError:
                    pass
        events += evs
        out = peer.data_to_send()
        if back is not None:
            back += out
    return events


def bodies(events, kind=h2.events.DataReceived):
    out: dict[int, bytearray] = {}
    for e in events:
        if isinstance(e, kind):
            out.setdefault(e.stream_id, bytearray()).extend(e.data)
    return out


class Drainer(threading.Thread):
    def __init__(self, conn):
        super().__init__()
        self.conn = conn
        self.out = bytearray()
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.out += self.conn.data_to_send()
        self.out += self.conn.data_to_send()


def test_client_sends_from_many_threads():
    conn = velk.H2Connection(velk.CLIENT)
    n_threads, per_thread, chunks = 6, 4, 25
    errors: list[BaseException] = []
    sent: dict[int, bytes] = {}
    sent_lock = threading.Lock()
    stop = threading.Event()
    events: list[object] = []

    # Generous windows first, so parking never stalls the senders for good.
    conn.receive_data(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, BIG)) +
                      frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", BIG - 65535)))

    def sender(t):
        try:
            for k in range(per_thread):
                s = conn.send_request(b"POST", b"/t%d/%d" % (t, k), b"2",
                                      [(b"host", b"example"), (b"x-thread", b"%d" % t)])
                body = bytearray()
                for c in range(chunks):
                    piece = bytes([t * 16 + k]) * (100 + 37 * c)
                    s.send_data(piece)
                    body += piece
                    s.send_window  # getters race with the senders too
                    s.pending_bytes
                s.end_message([(b"x-count", b"%d" % chunks)] if k % 2 else None)
                with sent_lock:
                    sent[s.stream_id] = bytes(body)
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def receiver():
        try:
            # Bounded: 2 automatic replies per round, well below the engine's
            # backlog limit for replies written while output is undrained.
            for i in range(200):
                if stop.is_set():
                    break
                conn.receive_data(frame(PING, 0, 0, struct.pack(">Q", i)) +
                                  frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100 + i % 7)))
                while (ev := conn.next_event()) is not velk.NEED_DATA:
                    events.append(ev)
                conn.has_pending_send()
                conn.send_window
        except BaseException as exc:  # pragma: no cover
            errors.append(exc)

    drainer = Drainer(conn)
    rx = threading.Thread(target=receiver)
    senders = [threading.Thread(target=sender, args=(t,)) for t in range(n_threads)]
    drainer.start()
    rx.start()
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    stop.set()
    rx.join()
    drainer.stop.set()
    drainer.join()
    assert not errors, errors

    wire = bytes(drainer.out)
    assert wire.startswith(PREFACE)
    peer = h2_conn(client=False)
    got = decode_all(peer, wire)
    assert len(sent) == n_threads * per_thread
    assert set(sent) == set(range(1, 2 * len(sent), 2))
    assert {k: bytes(v) for k, v in bodies(got).items()} == sent
    ended = [e.stream_id for e in got if isinstance(e, h2.events.StreamEnded)]
    assert sorted(ended) == sorted(sent)
    trailers = [e for e in got if isinstance(e, h2.events.TrailersReceived)]
    assert len(trailers) == n_threads * per_thread // 2
    pings = [e for e in events if isinstance(e, velk.Ping)]
    assert len([e for e in got if isinstance(e, h2.events.PingAckReceived)]) == len(pings)
    acks = [e for e in got if isinstance(e, h2.events.SettingsAcknowledged)]
    assert len(acks) == len([e for e in events if isinstance(e, velk.Settings)])


def test_server_answers_from_many_threads():
    """Requests arrive on one thread; each is answered from a worker thread
    through its own Stream handle, some streams by two handles at once."""
    conn = velk.H2Connection(velk.SERVER)
    client = h2_conn(client=True)
    wire_in = bytearray(client.data_to_send())
    for i in range(16):
        client.send_headers(2 * i + 1, [(b":method", b"GET"), (b":scheme", b"http"),
                                        (b":authority", b"example"), (b":path", b"/%d" % i)],
                            end_stream=True)
        wire_in += client.data_to_send()
    errors: list[BaseException] = []
    expected: dict[int, bytes] = {}
    lock = threading.Lock()

    def answer(sid):
        try:
            s = conn.stream(sid)
            twin = conn.stream(sid)  # a second handle for the same stream
            body = bytes([sid % 256]) * (5000 + sid * 100)
            s.send_response(200, [(b"x-sid", b"%d" % sid)])
            for i in range(0, len(body), 1000):
                (s if i % 2000 else twin).send_data(body[i:i + 1000])
            twin.end_message([(b"x-len", b"%d" % len(body))])
            with lock:
                expected[sid] = body
        except BaseException as exc:  # pragma: no cover
            errors.append(exc)

    drainer = Drainer(conn)
    drainer.start()
    workers = []
    conn.receive_data(bytes(wire_in))
    while (ev := conn.next_event()) is not velk.NEED_DATA:
        if isinstance(ev, velk.Request):
            t = threading.Thread(target=answer, args=(ev.stream_id,))
            t.start()
            workers.append(t)
    for t in workers:
        t.join()
    drainer.stop.set()
    drainer.join()
    assert not errors, errors
    assert len(expected) == 16
    back = bytearray()
    got = decode_all(client, bytes(drainer.out), back)
    # Responses use more than the client's 65535 connection window: what did
    # not fit is parked, and the client's WINDOW_UPDATEs release it.
    while conn.has_pending_send():
        conn.receive_data(bytes(back))
        back.clear()
        while conn.next_event() is not velk.NEED_DATA:
            pass
        got += decode_all(client, conn.data_to_send(), back)
    assert {k: bytes(v) for k, v in bodies(got).items()} == expected
    trailers = {e.stream_id: e.headers for e in got
                if isinstance(e, h2.events.TrailersReceived)}
    assert trailers == {sid: [(b"x-len", b"%d" % len(b))] for sid, b in expected.items()}


def test_resets_race_with_sends():
    """One thread resets streams while others are still sending on them: each
    send either lands before the RST_STREAM or is refused; no frame for a
    stream ever follows its RST_STREAM."""
    conn = velk.H2Connection(velk.CLIENT)
    conn.receive_data(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, BIG)) +
                      frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", BIG - 65535)))
    while conn.next_event() is not velk.NEED_DATA:
        pass
    streams = [conn.send_request(b"POST", b"/%d" % i, b"2", [(b"host", b"h")])
               for i in range(24)]
    errors: list[BaseException] = []
    refused = [0]

    def sender(group):
        try:
            for _ in range(40):
                for s in group:
                    try:
                        s.send_data(b"d" * 700)
                    except velk.LocalProtocolError:
                        refused[0] += 1
            for s in group:
                try:
                    s.end_message()
                except velk.LocalProtocolError:
                    refused[0] += 1
        except BaseException as exc:  # pragma: no cover
            errors.append(exc)

    def resetter():
        try:
            for s in streams[::3]:
                s.reset()
        except BaseException as exc:  # pragma: no cover
            errors.append(exc)

    drainer = Drainer(conn)
    drainer.start()
    threads = [threading.Thread(target=sender, args=(streams[i::4],)) for i in range(4)]
    threads.append(threading.Thread(target=resetter))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    drainer.stop.set()
    drainer.join()
    assert not errors, errors

    frames = []
    wire = bytes(drainer.out)[len(PREFACE):]
    i = 0
    while i < len(wire):
        n = int.from_bytes(wire[i:i + 3], "big")
        frames.append((wire[i + 3], int.from_bytes(wire[i + 5:i + 9], "big"), n))
        i += 9 + n
    assert i == len(wire)
    reset_ids = {s.stream_id for s in streams[::3]}
    for sid in reset_ids:
        kinds = [f[0] for f in frames if f[1] == sid]
        assert kinds.count(3) == 1 and kinds[-1] == 3  # RST_STREAM is the last frame
    for s in streams:
        if s.stream_id not in reset_ids:
            data = sum(f[2] for f in frames if f[1] == s.stream_id and f[0] == 0)
            assert data == 40 * 700
    # The h2 package accepts the whole byte stream.
    got = decode_all(h2_conn(client=False), bytes(drainer.out))
    ended = {e.stream_id for e in got if isinstance(e, h2.events.StreamEnded)}
    # A reset may come after END_STREAM; every other stream ended normally.
    assert ended >= {s.stream_id for s in streams} - reset_ids
