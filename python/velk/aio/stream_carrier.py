"""Writing a response on one stream of a multiplexed connection: what the
HTTP/2 and HTTP/3 loops share as the `Carrier` of their exchanges.

Both engines hand out a Stream handle (`conn.stream(id)`) with
`send_response`, `send_data` and `end_message`; a loop says which engine
error means the stream is gone (`stream_gone`), how its response head is
completed (`response_headers`), what sends the queued bytes (`kick`) and
what happens once a response has ended (`response_done`).
"""

from __future__ import annotations

from typing import Any, ClassVar

from velk.aio.exchange import Exchange, Headers


class StreamCarrier:
    stream_gone: ClassVar[type[Exception]]
    conn: Any

    def response_headers(self, headers: Headers) -> Headers:
        raise NotImplementedError

    def kick(self) -> None:
        raise NotImplementedError

    def response_done(self, ex: Exchange) -> None:
        raise NotImplementedError

    def send_response(self, ex: Exchange, status: int, headers: Headers, body: bytes,
                      end: bool) -> None:
        stream = self.conn.stream(ex.stream_id)
        try:
            stream.send_response(status, self.response_headers(headers), end and not body)
        except self.stream_gone:
            ex.lose()  # the stream was reset meanwhile
            body = b""
        if body:
            self.write_body(ex, body, end)
            return
        self.kick()
        if end:
            self.response_done(ex)

    def send_body(self, ex: Exchange, data: bytes, end: bool) -> None:
        self.write_body(ex, data, end)

    def write_body(self, ex: Exchange, data: bytes, end: bool) -> None:
        stream = self.conn.stream(ex.stream_id)
        try:
            if data:
                stream.send_data(data)
            if end:
                stream.end_message()
        except self.stream_gone:
            ex.lose()
        self.kick()
        if end:
            self.response_done(ex)

    def send_end(self, ex: Exchange, trailers: Headers | None) -> None:
        try:
            self.conn.stream(ex.stream_id).end_message(trailers or None)
        except self.stream_gone:
            ex.lose()
        self.kick()
        self.response_done(ex)
