"""The example routes as one ASGI application, the same on every protocol.

``/`` ("hello from velk"), ``/echo`` (the request body back, with a trailer
counting it where the connection allows trailers), ``/chunked`` (three
pieces streamed, then a trailer counting them where trailers are allowed), ``/empty`` (204) and 404 for anything else. Serve it with
``python -m velk.asgi velk.examples.routes:app``.

`respond` answers the same routes straight on an engine stream, for the
examples that drive `velk.H2Connection` / `velk.H3Connection` themselves
(there ``/echo`` and ``/chunked`` always end with trailers).
"""

from __future__ import annotations

from typing import Any

import velk

Scope = dict[str, Any]


async def app(scope: Scope, receive: Any, send: Any) -> None:
    if scope["type"] == "lifespan":
        while (await receive())["type"] != "lifespan.shutdown":
            await send({"type": "lifespan.startup.complete"})
        await send({"type": "lifespan.shutdown.complete"})
        return
    path = scope["path"]
    if path == "/":
        await _whole(send, 200, b"hello from velk\n", b"text/plain")
    elif path == "/echo":
        body = bytearray()
        while True:
            message = await receive()
            body += message.get("body", b"")
            if not message.get("more_body"):
                break
        trailers = "http.response.trailers" in scope.get("extensions", {})
        await send({"type": "http.response.start", "status": 200, "trailers": trailers,
                    "headers": [(b"content-type", b"application/octet-stream")]})
        await send({"type": "http.response.body", "body": bytes(body)})
        if trailers:
            await send({"type": "http.response.trailers",
                        "headers": [(b"x-body-length", str(len(body)).encode())]})
    elif path == "/chunked":
        trailers = "http.response.trailers" in scope.get("extensions", {})
        await send({"type": "http.response.start", "status": 200, "trailers": trailers,
                    "headers": [(b"content-type", b"text/plain")]})
        for piece in (b"one ", b"two ", b"three\n"):
            await send({"type": "http.response.body", "body": piece, "more_body": True})
        await send({"type": "http.response.body", "body": b""})
        if trailers:
            await send({"type": "http.response.trailers", "headers": [(b"x-pieces", b"3")]})
    elif path == "/empty":
        await send({"type": "http.response.start", "status": 204, "headers": []})
        await send({"type": "http.response.body", "body": b""})
    else:
        await _whole(send, 404, b"not found\n", b"text/plain")


async def _whole(send: Any, status: int, body: bytes, content_type: bytes) -> None:
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", content_type),
                            (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


def respond(stream: velk.Stream, req: velk.Request, body: bytes,
            trailers: list[tuple[bytes, bytes]]) -> None:
    """The example application: answers one request on its stream."""
    path = req.path
    head = req.method == b"HEAD"
    if path == b"/":
        payload = b"hello from velk\n"
        stream.send_response(200, [(b"content-type", b"text/plain"),
                                   (b"content-length", str(len(payload)).encode())],
                             end_stream=head)
        if not head:
            stream.send_data(payload)
            stream.end_message()
    elif path == b"/echo":
        stream.send_response(200, [(b"content-type", b"application/octet-stream")],
                             end_stream=head)
        if not head:
            stream.send_data(body)
            stream.end_message([(b"x-body-length", str(len(body)).encode()),
                                (b"x-trailer-count", str(len(trailers)).encode())])
    elif path == b"/chunked":
        stream.send_response(200, [(b"content-type", b"text/plain")], end_stream=head)
        if not head:
            for piece in (b"one ", b"two ", b"three\n"):
                stream.send_data(piece)
            stream.end_message([(b"x-pieces", b"3")])
    elif path == b"/empty":
        stream.send_response(204, [], end_stream=True)
    else:
        payload = b"not found\n"
        stream.send_response(404, [(b"content-length", str(len(payload)).encode())],
                             end_stream=head)
        if not head:
            stream.send_data(payload)
            stream.end_message()
