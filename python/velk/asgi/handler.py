"""An ASGI 3 application served per request through a velk `Exchange`."""

from __future__ import annotations

import logging
import sys
from typing import Any, Awaitable, Callable
from urllib.parse import unquote_to_bytes

from velk.aio.exchange import ClientDisconnected, Exchange

Scope = dict[str, Any]
Message = dict[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
App = Callable[[Scope, Receive, Send], Awaitable[None]]

access_log = logging.getLogger("velk.access")
error_log = logging.getLogger("velk.error")

_ASGI = {"version": "3.0", "spec_version": "2.4"}


class AsgiHandler:
    """Calls `app` for each exchange. `state` is the lifespan state: each
    request's scope gets a shallow copy of it."""

    def __init__(self, app: App, *, state: dict[str, Any] | None = None,
                 log_access: bool = True, root_path: str = "") -> None:
        self.app = app
        self.state = state
        self.log_access = log_access
        self.root_path = root_path

    async def __call__(self, ex: Exchange) -> None:
        raw_path = ex.path
        path = raw_path.decode("latin-1") if b"%" not in raw_path else \
            unquote_to_bytes(raw_path).decode("utf-8", "surrogateescape")
        scope: Scope = {
            "type": "http",
            "asgi": _ASGI,
            "http_version": ex.http_version,
            "method": ex.method.decode("latin-1"),
            "scheme": ex.scheme,
            "path": path,
            "raw_path": raw_path,
            "query_string": ex.query,
            "root_path": self.root_path,
            "headers": ex.headers,
            "client": ex.client,
            "server": ex.server,
        }
        if ex.trailers_allowed:
            scope["extensions"] = {"http.response.trailers": {}}
        if self.state is not None:
            scope["state"] = self.state.copy()
        call = _Call(ex)
        try:
            await self.app(scope, call.receive, call.send)
        except BaseException as e:
            if not ex.disconnected and not isinstance(e, ClientDisconnected):
                error_log.error("exception in ASGI application", exc_info=sys.exc_info())
                if not isinstance(e, Exception):
                    raise
        finally:
            if self.log_access:
                _log(ex)


class _Call:
    """The receive and send callables of one request."""

    __slots__ = ("ex", "status", "headers", "trailers", "body_done", "started")

    def __init__(self, ex: Exchange) -> None:
        self.ex = ex
        self.status = 0
        self.headers: list[tuple[bytes, bytes]] | None = None
        self.trailers = False
        self.body_done = False
        self.started = False

    async def receive(self) -> Message:
        ex = self.ex
        if not self.body_done:
            try:
                chunk = await ex.receive()
            except ClientDisconnected:
                self.body_done = True
                return {"type": "http.disconnect"}
            more = not (ex.body_ended and ex.queued == 0) and chunk != b""
            if not more:
                self.body_done = True
                if not chunk:
                    return {"type": "http.request", "body": b"", "more_body": False}
            return {"type": "http.request", "body": chunk, "more_body": more}
        await ex.wait_disconnected()
        return {"type": "http.disconnect"}

    async def send(self, message: Message) -> None:
        ex = self.ex
        kind = message["type"]
        if kind == "http.response.body":
            body = message.get("body", b"")
            more = message.get("more_body", False)
            end = not more and not self.trailers
            if not self.started:
                if self.headers is None:
                    raise RuntimeError("http.response.body before http.response.start")
                self.started = True
                await ex.start_response(self.status, self.headers, bytes(body), end)
            elif body or end:
                await ex.send(bytes(body), end)
            elif ex.disconnected:
                raise ClientDisconnected("the client went away")
        elif kind == "http.response.start":
            if self.headers is not None:
                raise RuntimeError("http.response.start sent twice")
            self.status = int(message["status"])
            self.headers = [(bytes(n), bytes(v)) for n, v in message.get("headers", ())]
            if message.get("trailers", False):
                if ex.trailers_allowed:
                    self.trailers = True
                    ex.wants_trailers = True
        elif kind == "http.response.trailers":
            if not self.trailers:
                return  # not announced, or not possible on this connection
            if not message.get("more_trailers", False):
                trailers = [(bytes(n), bytes(v)) for n, v in message.get("headers", ())]
                if not self.started:
                    raise RuntimeError("http.response.trailers before the body")
                await ex.end(trailers)
        else:
            raise RuntimeError(f"unexpected ASGI message {kind!r}")


def _log(ex: Exchange) -> None:
    if not access_log.isEnabledFor(logging.INFO):
        return
    client = f"{ex.client[0]}:{ex.client[1]}" if ex.client else "-"
    status = ex.status if ex.response_started else "-"
    access_log.info('%s - "%s %s HTTP/%s" %s', client, ex.method.decode("latin-1"),
                    ex.target.decode("latin-1"), ex.http_version, status)
