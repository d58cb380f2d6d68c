"""The ASGI lifespan protocol: startup before serving, shutdown after."""

from __future__ import annotations

import asyncio
import logging
from typing import Any

from velk.asgi.handler import App, Message

log = logging.getLogger("velk.error")


class LifespanFailed(RuntimeError):
    """The application reported lifespan.startup.failed (or shutdown.failed)."""


class Lifespan:
    """Runs the application's lifespan task. An application that raises
    before answering startup does not support lifespan: serving goes on
    without it (unless `required`)."""

    def __init__(self, app: App, required: bool = False) -> None:
        self.app = app
        self.required = required
        self.state: dict[str, Any] = {}
        self.supported = True
        self._inbox: asyncio.Queue[Message] = asyncio.Queue()
        self._answer: asyncio.Queue[Message] = asyncio.Queue()
        self._task: asyncio.Task[None] | None = None

    async def startup(self) -> None:
        self._task = asyncio.get_running_loop().create_task(self._run())
        await self._inbox.put({"type": "lifespan.startup"})
        msg = await self._answer.get()
        if msg["type"] == "lifespan.startup.failed":
            raise LifespanFailed(msg.get("message", "") or "lifespan startup failed")
        if msg["type"] == "_unsupported":
            self.supported = False
            if self.required:
                raise LifespanFailed("the application does not support lifespan")

    async def shutdown(self) -> None:
        if not self.supported or self._task is None:
            return
        await self._inbox.put({"type": "lifespan.shutdown"})
        msg = await self._answer.get()
        if msg["type"] == "lifespan.shutdown.failed":
            log.error("lifespan shutdown failed: %s", msg.get("message", ""))
        await asyncio.wait([self._task], timeout=5)

    async def _run(self) -> None:
        scope = {"type": "lifespan", "asgi": {"version": "3.0", "spec_version": "2.0"},
                 "state": self.state}
        answered = False

        async def send(msg: Message) -> None:
            nonlocal answered
            answered = True
            await self._answer.put(msg)

        try:
            await self.app(scope, self._inbox.get, send)
        except Exception as e:
            if not answered:
                if self.required:
                    log.error("lifespan startup raised", exc_info=e)
                await self._answer.put({"type": "_unsupported"})
            else:
                log.error("exception in lifespan", exc_info=e)
                await self._answer.put({"type": "lifespan.shutdown.failed", "message": str(e)})
            return
        # Returned: before answering means no lifespan support; after, a
        # shutdown that was never confirmed.
        await self._answer.put({"type": "lifespan.shutdown.complete" if answered
                                else "_unsupported"})
