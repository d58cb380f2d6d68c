"""The ASGI application the serving tests run under ``python -m velk.asgi``:
a Starlette app with a lifespan, streaming routes both ways, and two plain
ASGI routes (response trailers; watching for http.disconnect).

- ``/``: "hello over HTTP/<version>";
- ``/upload``: the sha256, length and number of pieces of the streamed body;
- ``/download?size=N``: N bytes of a fixed pattern, streamed in 64 KiB pieces
  (``/bytes/N`` too, for clients that name the file they save by the path);
- ``/gate/NAME``: "first", then waits until ``/open/NAME`` is requested,
  then "second" (a response streamed while the app still runs);
- ``/state``: what the lifespan startup stored;
- ``/trailers``: the request body's sha256, with a trailer repeating it;
- ``/watch``: reads the body until it ends or the client leaves; ``/seen``
  lists what those requests ended with.

At shutdown the lifespan writes "stopped" to $VELK_TEST_SHUTDOWN_FILE.
"""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import os

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, PlainTextResponse, StreamingResponse
from starlette.routing import Route

PATTERN = bytes(range(256)) * 256  # 64 KiB
gates: dict[str, asyncio.Event] = {}
seen: list[str] = []


def pattern(size: int) -> bytes:
    return (PATTERN * (size // len(PATTERN) + 1))[:size]


async def hello(request: Request) -> PlainTextResponse:
    return PlainTextResponse(f"hello over HTTP/{request.scope['http_version']}")


async def upload(request: Request) -> JSONResponse:
    digest = hashlib.sha256()
    length = pieces = 0
    async for piece in request.stream():
        if piece:
            digest.update(piece)
            length += len(piece)
            pieces += 1
    return JSONResponse({"sha256": digest.hexdigest(), "length": length, "pieces": pieces})


async def download(request: Request) -> StreamingResponse:
    size = int(request.path_params.get("size") or request.query_params.get("size", "0"))

    async def pieces():
        for i in range(0, size, len(PATTERN)):
            yield PATTERN[:min(len(PATTERN), size - i)]

    return StreamingResponse(pieces(), media_type="application/octet-stream")


async def gate(request: Request) -> StreamingResponse:
    event = gates.setdefault(request.path_params["name"], asyncio.Event())

    async def pieces():
        yield b"first\n"
        await event.wait()
        yield b"second\n"

    return StreamingResponse(pieces(), media_type="text/plain")


async def open_gate(request: Request) -> PlainTextResponse:
    gates.setdefault(request.path_params["name"], asyncio.Event()).set()
    return PlainTextResponse("opened")


async def state(request: Request) -> PlainTextResponse:
    return PlainTextResponse(request.state.started)


async def seen_route(request: Request) -> JSONResponse:
    return JSONResponse(seen)


async def trailers_app(scope, receive, send) -> None:
    digest = hashlib.sha256()
    while True:
        message = await receive()
        digest.update(message.get("body", b""))
        if not message.get("more_body"):
            break
    value = digest.hexdigest().encode()
    await send({"type": "http.response.start", "status": 200, "trailers": True,
                "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": value + b"\n", "more_body": False})
    await send({"type": "http.response.trailers", "headers": [(b"x-sha256", value)],
                "more_trailers": False})


async def watch_app(scope, receive, send) -> None:
    received = 0
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            seen.append(f"disconnect after {received}")
            return
        received += len(message.get("body", b""))
        if not message.get("more_body"):
            break
    seen.append(f"complete {received}")
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": str(received).encode()})


class Raw:
    """A plain ASGI app as a Starlette route endpoint."""

    def __init__(self, app) -> None:
        self.app = app

    async def __call__(self, scope, receive, send) -> None:
        await self.app(scope, receive, send)


@contextlib.asynccontextmanager
async def lifespan(app: Starlette):
    yield {"started": "yes"}
    path = os.environ.get("VELK_TEST_SHUTDOWN_FILE")
    if path:
        with open(path, "w") as f:
            f.write("stopped")


app = Starlette(routes=[
    Route("/", hello),
    Route("/upload", upload, methods=["POST"]),
    Route("/download", download),
    Route("/bytes/{size:int}", download),
    Route("/gate/{name}", gate),
    Route("/open/{name}", open_gate),
    Route("/state", state),
    Route("/seen", seen_route),
    Route("/trailers", Raw(trailers_app), methods=["POST"]),
    Route("/watch", Raw(watch_app), methods=["POST"]),
], lifespan=lifespan)
