"""An ASGI 3 server on velk: ``python -m velk.asgi module:app``.

`AsgiHandler` turns an ASGI application into a `velk.aio` request handler
(HTTP scope, streaming bodies both ways, response trailers, disconnects);
`Lifespan` runs the application's startup and shutdown; `velk.asgi.cli` is
the command line, workers included.
"""

from velk.asgi.handler import AsgiHandler
from velk.asgi.lifespan import Lifespan, LifespanFailed

__all__ = ["AsgiHandler", "Lifespan", "LifespanFailed"]
