"""HTTP/2 benchmark: velk beside the `h2` package on the same workloads.

Run with ``make bench`` or ``.venv/bin/python bench/http2.py``. Both ends of
each connection live in this process and exchange bytes in memory, so the
figures measure protocol work only. Numbers are for this machine only; run
several times and compare like with like.

1. request/response pairs: a client sends GETs with 10 fields on separate
   streams (in batches of 32), the server answers each with 200, 3 fields and
   a 1 KiB body; client and server are both velk, or both h2.
2. bulk: one stream carries 64 MiB of DATA, window updates as needed. velk's
   receive windows are fixed at 65535; h2 gets 8 MiB windows as the baseline.
"""

from __future__ import annotations

import os
import platform
import sys

import velk
from browser_request import REQUEST_FIELDS
from machine import cpu_model
from timing import timeit

try:
    import h2
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings
except ImportError:  # pragma: no cover
    h2 = None

BATCH = 32
PER_CONNECTION = 4000  # velk allows 4096 peer streams over a connection's life
REQ_FIELDS = [
    (b"host", b"www.example.com"),
    (b"user-agent", b"Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0"),
    (b"accept", b"*/*"),
    (b"accept-language", b"en-US,en;q=0.9"),
    (b"accept-encoding", b"gzip, deflate, br, zstd"),
    (b"referer", b"https://www.example.com/products/widgets?page=2"),
    (b"cookie", b"session=8f14e45fceea167a5a36dedd4bea2543; theme=dark"),
    (b"sec-fetch-dest", b"script"),
    (b"sec-fetch-mode", b"no-cors"),
    (b"cache-control", b"no-cache"),
]
PATH = b"/assets/app/main.js?v=20261215"
H2_REQ = [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"www.example.com"),
          (b":path", PATH)] + REQ_FIELDS[1:]
RESP_FIELDS = [(b"content-type", b"application/javascript"), (b"content-length", b"1024"),
               (b"cache-control", b"max-age=3600")]
H2_RESP = [(b":status", b"200")] + RESP_FIELDS
BODY = b"x" * 1024
BULK_TOTAL = 64 * 1024 * 1024
BULK_PIECE = bytes(65536)
H2_WINDOW = 8 * 1024 * 1024


# ------------------------------------------------------------ workload 1

def velk_pairs(n: int, own_data: bool = False) -> None:
    """n exchanges; with `own_data` the fields, path and body are copies
    private to this call (for threads that must not share objects)."""
    req_fields, path, resp_fields, body = REQ_FIELDS, PATH, RESP_FIELDS, BODY
    if own_data:
        def own(b: bytes) -> bytes:
            return bytes(bytearray(b))
        req_fields = [(own(k), own(v)) for k, v in REQ_FIELDS]
        resp_fields = [(own(k), own(v)) for k, v in RESP_FIELDS]
        path, body = own(PATH), own(BODY)
    NEED_DATA, EOM = velk.NEED_DATA, velk.EndOfMessage
    done = 0
    while done < n:
        c = velk.H2Connection(velk.CLIENT)
        s = velk.H2Connection(velk.SERVER)
        limit = min(n, done + PER_CONNECTION)
        while done < limit:
            batch = min(BATCH, limit - done)
            for _ in range(batch):
                c.send_request(b"GET", path, b"2", req_fields).end_message()
            got = 0
            while got < batch:
                s.receive_data(c.data_to_send())
                while (ev := s.next_event()) is not NEED_DATA:
                    if type(ev) is EOM:
                        st = s.stream(ev.stream_id)
                        st.send_response(200, resp_fields)
                        st.send_data(body)
                        st.end_message()
                c.receive_data(s.data_to_send())
                while (ev := c.next_event()) is not NEED_DATA:
                    if type(ev) is EOM:
                        got += 1
            done += batch


def h2_pairs(n: int) -> None:
    Req, Data, Ended = (h2.events.RequestReceived, h2.events.DataReceived,
                        h2.events.StreamEnded)
    done = 0
    while done < n:
        hc = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                  header_encoding=None))
        hs = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False,
                                                                  header_encoding=None))
        hc.initiate_connection()
        hs.initiate_connection()
        limit = min(n, done + PER_CONNECTION)
        while done < limit:
            batch = min(BATCH, limit - done)
            for _ in range(batch):
                hc.send_headers(hc.get_next_available_stream_id(), H2_REQ, end_stream=True)
            got = 0
            while got < batch:
                for ev in hs.receive_data(hc.data_to_send()):
                    if type(ev) is Req:
                        hs.send_headers(ev.stream_id, H2_RESP)
                        hs.send_data(ev.stream_id, BODY, end_stream=True)
                for ev in hc.receive_data(hs.data_to_send()):
                    if type(ev) is Data:
                        hc.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif type(ev) is Ended:
                        got += 1
            done += batch


# ------------------------------------------------------------ workload 2

def velk_bulk(n: int) -> None:
    """n is ignored beyond being the unit count: one 64 MiB transfer."""
    NEED_DATA, DATA = velk.NEED_DATA, velk.Data
    c = velk.H2Connection(velk.CLIENT)
    s = velk.H2Connection(velk.SERVER)
    st = c.send_request(b"POST", b"/upload", b"2", REQ_FIELDS)
    sent = received = 0
    while received < BULK_TOTAL:
        while sent < BULK_TOTAL and (st.pending_bytes or 0) < 131072:
            st.send_data(BULK_PIECE)
            sent += len(BULK_PIECE)
            if sent == BULK_TOTAL:
                st.end_message()
        s.receive_data(c.data_to_send())
        while (ev := s.next_event()) is not NEED_DATA:
            if type(ev) is DATA:
                received += len(ev.data)
        c.receive_data(s.data_to_send())
        while c.next_event() is not NEED_DATA:
            pass
    assert received == BULK_TOTAL and not c.has_pending_send()


def h2_bulk(n: int) -> None:
    Data = h2.events.DataReceived
    hc = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                              header_encoding=None))
    hs = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False,
                                                              header_encoding=None))
    hc.initiate_connection()
    hs.initiate_connection()
    hs.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: H2_WINDOW})
    hs.increment_flow_control_window(H2_WINDOW - 65535)
    hc.receive_data(hs.data_to_send())
    hs.receive_data(hc.data_to_send())
    hc.receive_data(hs.data_to_send())
    hc.send_headers(1, [(b":method", b"POST")] + H2_REQ[1:])
    piece_len = hc.max_outbound_frame_size
    piece = bytes(piece_len)
    sent = received = 0
    while received < BULK_TOTAL:
        room = min(hc.local_flow_control_window(1), BULK_TOTAL - sent)
        while room >= piece_len:
            sent += piece_len
            room -= piece_len
            hc.send_data(1, piece, end_stream=sent == BULK_TOTAL)
        for ev in hs.receive_data(hc.data_to_send()):
            if type(ev) is Data:
                received += len(ev.data)
                hs.acknowledge_received_data(ev.flow_controlled_length, 1)
        hc.receive_data(hs.data_to_send())
    assert received == BULK_TOTAL


def main() -> int:
    print(f"machine: {platform.machine()}, {cpu_model()}, {os.cpu_count()} CPUs; "
          f"python {sys.version.split()[0]}")
    print(f"velk {getattr(velk, '__version__', 'dev')}, "
          f"h2 {getattr(h2, '__version__', '-') if h2 else '-'}")
    n = 20_000
    vp = timeit(velk_pairs, n, repeat=3)
    rows = [("1. GET (10 fields) + 200 (3 fields, 1 KiB), velk <-> velk", 1 / vp, "pairs/s")]
    if h2:
        hp = timeit(h2_pairs, n // 5, repeat=3)
        rows.append(("1. GET (10 fields) + 200 (3 fields, 1 KiB), h2 <-> h2", 1 / hp, "pairs/s"))
    vb = timeit(velk_bulk, 1, repeat=3)
    rows.append(("2. 64 MiB on one stream, velk (65535 windows)", BULK_TOTAL / vb / 1e6, "MB/s"))
    if h2:
        hb = timeit(h2_bulk, 1, repeat=3)
        rows.append(("2. 64 MiB on one stream, h2 (8 MiB windows)", BULK_TOTAL / hb / 1e6,
                     "MB/s"))
    width = max(len(r[0]) for r in rows)
    for name, rate, unit in rows:
        print(f"{name:<{width}}  {rate:>14,.0f} {unit}")
    print()
    if h2:
        print(f"ratio 1 velk/h2: {hp / vp:6.1f}x  (request/response pairs)")
        print(f"ratio 2 velk/h2: {hb / vb:6.1f}x  (bulk DATA throughput)")
    hpack_scale()
    return 0


# The same 12-field request list as bench/hpack.cpp.
HPACK_FIELDS = REQUEST_FIELDS


def hpack_scale() -> None:
    """3. HPACK encode+decode per block: the C++ figure beside the hpack package's."""
    try:
        import hpack
    except ImportError:
        return
    enc, dec = hpack.Encoder(), hpack.Decoder()

    def run(n: int) -> None:
        for _ in range(n):
            dec.decode(enc.encode(HPACK_FIELDS))

    per = timeit(run, 2000, repeat=3)
    print(f"3. HPACK encode+decode, 12-field request: hpack {hpack.__version__} "
          f"{per * 1e9:,.0f} ns/block")
    native = os.path.join(os.path.dirname(__file__), "..", "build", "bench", "bench_hpack")
    if os.path.exists(native):
        import subprocess

        out = subprocess.run([native], capture_output=True, text=True).stdout.strip()
        print(f"   velk (C++, {out.splitlines()[0] if out else 'no output'})")
    else:
        print("   velk C++ figure: run `make bench` (build/bench/bench_hpack)")


if __name__ == "__main__":
    sys.exit(main())
