"""The HTTP/3 example client, built on velk.QuicEndpoint over a UDP socket.

    python -m velk.examples.http3_client --port 4433 --pin cert.der /echo /chunked
    python -m velk.examples.http3_client --pin cert.der --session-file s.json --early-data /

It opens one connection, sends every request at once (each on its own
stream), prints each response and closes with H3_NO_ERROR. `fetch` is the
same from code: it returns the responses in request order.

With `--session-file` it keeps the server's session tickets, transport
parameters and NEW_TOKEN tokens in that file (velk.examples.h3_session) and
resumes from them on the next run; `--early-data` then sends the requests in
0-RTT, before the handshake completes, when the ticket allows it. Requests
sent in 0-RTT can be replayed by an attacker: send only safe ones (GET,
HEAD) that way. When the server refuses 0-RTT, the requests go again in
1-RTT by themselves. With SSLKEYLOGFILE set, the TLS secrets are appended
to that file, and with `--qlog-dir` the connection writes its qlog there
(velk.examples.h3_debug).

The socket, the connection's timers and the routing of datagrams are the
endpoint's (velk.endpoint_asyncio.UdpEndpoint, the same loop the example
server uses). The client ends on every close (ours, the peer's, the idle
timer) and after `deadline` seconds; a response body larger than `max_body`
resets its stream and is reported as an error, unless `--output FILE`
(`outputs` from code) has it written to a file as it arrives, uncapped and
never held in memory.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, BinaryIO

import velk
from velk.endpoint import QuicEndpoint
from velk.endpoint_asyncio import UdpEndpoint
from velk.examples.h3_debug import QlogFile, open_key_log
from velk.examples.h3_session import Session

if TYPE_CHECKING:
    from _velk import _QuicTransportParameters

H3_NO_ERROR = 0x100
H3_REQUEST_CANCELLED = 0x10C
# With a session to keep, how long to wait after the last response for a
# session ticket or NEW_TOKEN token that has not arrived yet.
TICKET_WAIT_S = 0.5


@dataclass
class Result:
    """One response: status, headers, body and trailers, or an error text."""

    status: int = 0
    headers: list[tuple[bytes, bytes]] = field(default_factory=list)
    body: bytearray = field(default_factory=bytearray)
    trailers: list[tuple[bytes, bytes]] = field(default_factory=list)
    interim: list[int] = field(default_factory=list)
    done: bool = False
    error: str | None = None
    # With a sink, the body is written there as it arrives (and not kept in
    # `body`, nor capped); `length` counts it either way.
    sink: BinaryIO | None = None
    length: int = 0


def send_requests(conn: velk.H3Connection, authority: bytes,
                  requests: list[tuple[bytes, bytes, bytes | None]]) -> dict[int, int]:
    """Opens one stream per (method, path, body); returns stream id -> index."""
    streams: dict[int, int] = {}
    for index, (method, path, body) in enumerate(requests):
        headers = [(b"host", authority)]
        if body is not None:
            headers.append((b"content-length", str(len(body)).encode()))
        stream = conn.send_request(method, path, b"HTTP/3", headers)
        if body:
            stream.send_data(body)
        stream.end_message()
        streams[stream.stream_id] = index
    return streams


def handle_events(conn: velk.H3Connection, streams: dict[int, int], results: list[Result],
                  max_body: int) -> None:
    while (ev := conn.next_event()) is not velk.NEED_DATA:
        if ev is velk.CONNECTION_CLOSED:
            return
        index = streams.get(getattr(ev, "stream_id", -1))
        if index is None:
            continue
        r = results[index]
        if isinstance(ev, velk.Response):
            if ev.status_code < 200:
                r.interim.append(ev.status_code)
            else:
                r.status, r.headers = ev.status_code, list(ev.headers)
        elif isinstance(ev, velk.Data):
            conn.consume_data(ev.stream_id, len(ev.data))
            r.length += len(ev.data)
            if r.sink is not None:
                r.sink.write(ev.data)
            elif len(r.body) + len(ev.data) > max_body:
                r.error = "response body too large"
                r.done = True
                conn.stream(ev.stream_id).reset(H3_REQUEST_CANCELLED)
                del streams[ev.stream_id]
            else:
                r.body += ev.data
        elif isinstance(ev, velk.EndOfMessage):
            r.trailers, r.done = list(ev.trailers), True
            del streams[ev.stream_id]
        elif isinstance(ev, velk.RstStream):
            r.error, r.done = f"stream reset with code {ev.error_code:#x}", True
            del streams[ev.stream_id]


async def fetch(host: str, port: int, requests: list[tuple[bytes, bytes, bytes | None]], *,
                pinned: bytes | None = None, server_name: bytes = b"localhost",
                max_body: int = 64 << 20, deadline: float = 10.0,
                session: Session | None = None, early_data: bool = False,
                qlog_dir: str | None = None,
                outputs: list[BinaryIO | None] | None = None,
                transport_params: _QuicTransportParameters | None = None) -> list[Result]:
    """Sends the requests on one connection and returns their responses.
    With a `session`, the connection resumes from it (in 0-RTT when
    `early_data`) and what it received is kept in it; with `qlog_dir` the
    connection's qlog is written there. `outputs`, by request, are files
    the response bodies are written to as they arrive (None: kept in the
    Result, up to `max_body`). `transport_params` are the connection's QUIC
    transport parameters (velk's defaults when None)."""
    options = session.connection_options(early_data) if session is not None else {}
    if transport_params is not None:
        options["transport_params"] = transport_params
    secrets_log = open_key_log()
    connection_id = os.urandom(8)
    qlog = QlogFile.in_dir(qlog_dir, connection_id, "client")
    results = [Result() for _ in requests]
    for r, sink in zip(results, outputs or ()):
        r.sink = sink
    streams: dict[int, int] = {}
    news = asyncio.Event()

    def on_news(conn: velk.H3Connection) -> None:
        handle_events(conn, streams, results, max_body)
        # The loop below only acts once the streams are done, the connection
        # closed or (keeping a session) a ticket or token came: a datagram
        # in the middle of a body does not wake it.
        if not streams or session is not None or conn.is_closed():
            news.set()

    local = "::" if ":" in host else "127.0.0.1" if host.startswith("127.") else "0.0.0.0"
    endpoint = await UdpEndpoint.open(QuicEndpoint(), local, 0, handler=on_news)
    conn = await endpoint.connect(host, port, server_name=server_name, server_certificate=pinned,
                            connection_id=connection_id, secrets_log=secrets_log, qlog=qlog,
                            **options)
    end = time.monotonic() + deadline
    linger_until: float | None = None
    try:
        # Requests may be sent at once: they leave when the handshake allows
        # (in 0-RTT packets, when resuming with early data).
        streams.update(send_requests(conn, f"{server_name.decode()}:{port}".encode(), requests))
        endpoint.wake(conn)
        while time.monotonic() < end and not conn.is_closed():
            kept = session is None or (conn.session_tickets() and conn.validation_tokens())
            if not streams and not kept:
                # Done, but the server's ticket or token may be on its way.
                linger_until = linger_until or time.monotonic() + TICKET_WAIT_S
            if not streams and (kept or time.monotonic() >= (linger_until or 0)):
                conn.close(error_code=H3_NO_ERROR)
                endpoint.wake(conn)
                break
            news.clear()
            wait = max(0.0, min(end, linger_until or end) - time.monotonic())
            try:
                await asyncio.wait_for(news.wait(), wait)
            except TimeoutError:
                pass
    finally:
        endpoint.close()
        if session is not None:
            session.remember(conn)
        for log in (secrets_log, qlog):
            if log is not None:
                log.close()
    info = conn.close_info()
    failed = info is not None and info.cause == "local" and info.error_code != H3_NO_ERROR
    for r in results:
        if not r.done and r.error is None:
            r.error = (f"connection failed: {info.reason.decode(errors='replace')}" if failed
                       and info is not None else "no response before the connection ended")
    return results


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="The velk HTTP/3 example client.")
    parser.add_argument("paths", nargs="*", default=["/"])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=4433)
    parser.add_argument("--pin", help="DER certificate the server must present")
    parser.add_argument("--session-file", help="JSON file to resume from and to save to")
    parser.add_argument("--early-data", action="store_true",
                        help="send the requests in 0-RTT when resuming")
    parser.add_argument("--qlog-dir", help="directory for the connection's qlog file")
    parser.add_argument("--output", metavar="FILE",
                        help="write the response body to FILE as it arrives (one path only)")
    parser.add_argument("--deadline", type=float, default=10.0,
                        help="seconds before the client gives up")
    parser.add_argument("--max-data", type=int, metavar="BYTES",
                        help="initial connection flow-control window (velk's default otherwise)")
    parser.add_argument("--max-stream-data", type=int, metavar="BYTES",
                        help="initial flow-control window of each stream")
    args = parser.parse_args(argv)
    params: _QuicTransportParameters = {}
    if args.max_data is not None:
        params["initial_max_data"] = args.max_data
    if args.max_stream_data is not None:
        params["initial_max_stream_data_bidi_local"] = args.max_stream_data
        params["initial_max_stream_data_bidi_remote"] = args.max_stream_data
        params["initial_max_stream_data_uni"] = args.max_stream_data
    if args.output and len(args.paths) != 1:
        parser.error("--output takes exactly one path")
    pinned = None
    if args.pin:
        with open(args.pin, "rb") as f:
            pinned = f.read()
    requests: list[tuple[bytes, bytes, bytes | None]] = [
        (b"GET", p.encode(), None) for p in args.paths]
    session = Session.load(args.session_file) if args.session_file else None
    output = open(args.output, "wb") if args.output else None
    try:
        results = asyncio.run(fetch(args.host, args.port, requests, pinned=pinned,
                                    session=session, early_data=args.early_data,
                                    qlog_dir=args.qlog_dir, deadline=args.deadline,
                                    outputs=[output], transport_params=params or None))
    finally:
        if output is not None:
            output.close()
    if session is not None:
        session.save(args.session_file)
        print(f"session: {session.describe()}")
    failed = False
    for path, r in zip(args.paths, results):
        if r.error:
            failed = True
            print(f"{path}: {r.error}")
        else:
            print(f"{path}: {r.status}, {r.length} bytes, trailers {r.trailers}")
    raise SystemExit(1 if failed else 0)


if __name__ == "__main__":
    main()
