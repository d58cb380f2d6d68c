"""What a connection's protocol loop is handed: its transport, the server's
limits and handler, and who is talking to whom."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Awaitable, Callable

from velk.aio.config import Limits
from velk.aio.exchange import Exchange, Headers
from velk.aio.link import Link

Handler = Callable[[Exchange], Awaitable[None]]


@dataclass(slots=True)
class Site:
    link: Link
    limits: Limits
    handler: Handler
    scheme: str  # "http" or "https"
    client: tuple[str, int] | None
    server: tuple[str, int] | None
    extra_headers: Headers  # sent on every response (Alt-Svc)
