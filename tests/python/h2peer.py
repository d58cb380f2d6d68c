"""In-memory pairing of a velk H2Connection with an `h2` package connection.

`Pair.pump()` moves bytes both ways until neither side has anything left to
say, collecting velk events in `vev` and h2 events in `hev`. Body bytes the h2
side was asked to send are released as its flow-control windows allow.
"""

from __future__ import annotations

import struct

import velk

from peers import require_module

h2 = require_module("h2")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402
import h2.settings  # noqa: E402


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_conn(client: bool) -> h2.connection.H2Connection:
    cfg = h2.config.H2Configuration(client_side=client, header_encoding=None)
    conn = h2.connection.H2Connection(cfg)
    conn.initiate_connection()
    return conn


def frame(ftype: int, flags: int, stream_id: int, payload: bytes = b"") -> bytes:
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", stream_id) + payload


def split_frames(data: bytes) -> list[tuple[int, int, int, bytes]]:
    """(type, flags, stream id, payload) of each frame; a client preface is skipped."""
    if data.startswith(PREFACE):
        data = data[len(PREFACE):]
    out = []
    i = 0
    while i < len(data):
        assert i + 9 <= len(data), "truncated frame header"
        n = int.from_bytes(data[i:i + 3], "big")
        ftype, flags = data[i + 3], data[i + 4]
        sid = int.from_bytes(data[i + 5:i + 9], "big") & 0x7FFFFFFF
        assert i + 9 + n <= len(data), "truncated frame payload"
        out.append((ftype, flags, sid, data[i + 9:i + 9 + n]))
        i += 9 + n
    return out


class Pair:
    def __init__(self, velk_is_client: bool, ack: bool = True) -> None:
        self.velk_is_client = velk_is_client
        self.v = velk.H2Connection(velk.CLIENT if velk_is_client else velk.SERVER)
        self.h = h2_conn(client=not velk_is_client)
        self.ack = ack
        self.vev: list[object] = []
        self.hev: list[h2.events.Event] = []
        self.wire_v: list[bytes] = []  # every byte velk wrote, in order
        self.h_pending: dict[int, list] = {}  # sid -> [bytearray, end_stream, trailers]

    # ---- h2 side sends
    def h_send(self, sid: int, data: bytes, end_stream: bool = False,
               trailers: list[tuple[bytes, bytes]] | None = None) -> None:
        entry = self.h_pending.setdefault(sid, [bytearray(), False, None])
        entry[0] += data
        entry[1] = entry[1] or end_stream
        entry[2] = trailers or entry[2]
        self._h_flush()

    def _h_flush(self) -> None:
        for sid in list(self.h_pending):
            buf, end, trailers = self.h_pending[sid]
            ended = False
            while buf:
                try:
                    room = min(self.h.local_flow_control_window(sid),
                               self.h.max_outbound_frame_size, len(buf))
                except h2.exceptions.StreamClosedError:
                    buf.clear()
                    ended = True
                    break
                if room <= 0:
                    break
                chunk = bytes(buf[:room])
                del buf[:room]
                ended = end and not buf and not trailers
                self.h.send_data(sid, chunk, end_stream=ended)
            if buf:
                continue
            if trailers and not ended:
                self.h.send_headers(sid, trailers, end_stream=True)
            elif end and not ended:
                self.h.end_stream(sid)
            del self.h_pending[sid]

    # ---- moving bytes
    def pump(self, max_rounds: int = 10000) -> None:
        for _ in range(max_rounds):
            moved = False
            out = self.v.data_to_send()
            if out:
                moved = True
                self.wire_v.append(out)
                evs = self.h.receive_data(out)
                self.hev += evs
                if self.ack:
                    for e in evs:
                        if isinstance(e, h2.events.DataReceived) and e.flow_controlled_length:
                            try:
                                self.h.acknowledge_received_data(e.flow_controlled_length,
                                                                 e.stream_id)
                            except h2.exceptions.StreamClosedError:
                                pass
                self._h_flush()
            out = self.h.data_to_send()
            if out:
                moved = True
                self.v.receive_data(out)
            while True:
                ev = self.v.next_event()
                if ev is velk.NEED_DATA:
                    break
                moved = True
                self.vev.append(ev)
            if not moved:
                return
        raise AssertionError("pump did not settle")

    # ---- views
    def v_of(self, kind: type, sid: int | None = None) -> list:
        return [e for e in self.vev if isinstance(e, kind)
                and (sid is None or getattr(e, "stream_id", None) == sid)]

    def h_of(self, kind: type, sid: int | None = None) -> list:
        return [e for e in self.hev if isinstance(e, kind)
                and (sid is None or getattr(e, "stream_id", None) == sid)]

    def v_body(self, sid: int) -> bytes:
        return b"".join(e.data for e in self.v_of(velk.Data, sid))

    def h_body(self, sid: int) -> bytes:
        return b"".join(e.data for e in self.h_of(h2.events.DataReceived, sid))

    def open_velk_sender(self, path: bytes = b"/up") -> velk.Stream:
        """A stream on which velk may send body bytes: velk's request, or velk's
        response to a request the h2 client opened."""
        if self.velk_is_client:
            s = self.v.send_request(b"POST", path, b"2", [(b"host", b"example")])
        else:
            sid = self.h.get_next_available_stream_id()
            self.h.send_headers(sid, [(b":method", b"POST"), (b":scheme", b"http"),
                                      (b":authority", b"example"), (b":path", path)])
            self.pump()
            s = self.v.stream(sid)
            s.send_response(200, [(b"content-type", b"application/octet-stream")])
        self.pump()
        return s

    def open_h2_sender(self, path: bytes = b"/down") -> int:
        """A stream on which the h2 side may send body bytes to velk."""
        if self.velk_is_client:
            s = self.v.send_request(b"GET", path, b"2", [(b"host", b"example")])
            s.end_message()
            self.pump()
            self.h.send_headers(s.stream_id, [(b":status", b"200")])
            self.pump()
            return s.stream_id
        sid = self.h.get_next_available_stream_id()
        self.h.send_headers(sid, [(b":method", b"POST"), (b":scheme", b"http"),
                                  (b":authority", b"example"), (b":path", path)])
        self.pump()
        return sid


def pair_ids(velk_is_client: bool) -> str:
    return "velk-client" if velk_is_client else "velk-server"
