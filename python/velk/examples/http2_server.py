"""The HTTP/2 side of the example server, built on velk.H2Connection.

`serve` runs one HTTP/2 connection: requests on any number of streams at once,
each answered when its body has ended. Request bodies beyond `max_body` are
answered with 413 and the rest of that stream is refused; the connection
carries on.

``python -m velk.examples.http2_server --port 8080`` starts
``velk.examples.server``, which hands connections to this loop (HTTP/2 with
prior knowledge, or after an h2c upgrade) or to the HTTP/1.1 one in
``velk.examples.http1_server``.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field

import velk
from velk.examples.routes import respond

NO_ERROR = 0


@dataclass
class _Pending:
    request: velk.Request
    body: bytearray = field(default_factory=bytearray)


async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                conn: velk.H2Connection, initial: bytes = b"", *, max_body: int,
                upgraded_body: bytes | None = None) -> None:
    """Runs one HTTP/2 connection; the caller closes the writer afterwards.

    Ends when the peer closes the socket, when it has sent GOAWAY and every
    stream it opened is answered and written out, and when it breaks the
    protocol (the engine's GOAWAY is sent first). A reset socket raises
    ConnectionError.

    `initial` holds bytes already read from the socket. For an upgraded
    connection `conn` has been seeded with stream 1 and `upgraded_body` is the
    HTTP/1.1 body of that request: stream 1 is answered when its Request
    arrives, since no EndOfMessage follows it.
    """
    pending: dict[int, _Pending] = {}
    going_away = False
    data = initial

    def answer(sid: int, req: velk.Request, body: bytes,
               trailers: list[tuple[bytes, bytes]]) -> None:
        try:
            respond(conn.stream(sid), req, body, trailers)
        except velk.LocalProtocolError:
            pass  # the peer reset the stream meanwhile: nothing left to answer

    try:
        while True:
            if data:
                conn.receive_data(data)
            while (ev := conn.next_event()) is not velk.NEED_DATA:
                if ev is velk.CONNECTION_CLOSED:
                    return
                if isinstance(ev, velk.Request):
                    if ev.stream_id == 1 and upgraded_body is not None:
                        answer(1, ev, upgraded_body, [])
                        upgraded_body = None
                    else:
                        pending[ev.stream_id] = _Pending(ev)
                elif isinstance(ev, velk.Data):
                    p = pending.get(ev.stream_id)
                    if p is None:
                        continue  # a stream already refused or reset
                    if len(p.body) + len(ev.data) > max_body:
                        del pending[ev.stream_id]
                        _refuse_too_large(conn.stream(ev.stream_id))
                    else:
                        p.body += ev.data
                elif isinstance(ev, velk.EndOfMessage):
                    p = pending.pop(ev.stream_id, None)
                    if p is not None:
                        answer(ev.stream_id, p.request, bytes(p.body), ev.trailers)
                elif isinstance(ev, velk.RstStream):
                    pending.pop(ev.stream_id, None)
                elif isinstance(ev, velk.GoAway):
                    if ev.error_code != NO_ERROR:
                        return  # the peer reports a connection error: it is gone
                    going_away = True
            out = conn.data_to_send()
            if out:
                writer.write(out)
                await writer.drain()
            if going_away and not pending and not conn.has_pending_send():
                return
            data = await reader.read(65536)
            if not data:
                return
    except velk.RemoteProtocolError:
        # The engine has queued a GOAWAY naming the error; send it and hang up.
        writer.write(conn.data_to_send())


def _refuse_too_large(stream: velk.Stream) -> None:
    """Answers 413 on a stream whose body outgrew the limit, then resets it
    with NO_ERROR: the client stops sending the rest (RFC 9113 §8.1) and the
    connection stays usable."""
    stream.send_response(413, [(b"content-length", b"0")], end_stream=True)
    stream.reset(NO_ERROR)


if __name__ == "__main__":
    from velk.examples.server import main

    main()
