"""velk on asyncio: HTTP/1.1 and HTTP/2 servers and clients over TCP.

``server = await velk.aio.serve(handler, host, port, ssl=tls_context(cert, key))``
serves until ``await server.close()``; ``handler(exchange)`` answers one
request (`Exchange`), the same on both protocols. `connect` opens a client
connection for requests.
"""

from velk.aio.client import ClientConnection, ClientResponse, connect
from velk.aio.config import Limits
from velk.aio.exchange import ClientDisconnected, Exchange
from velk.aio.server import Server, serve, tls_context

__all__ = ["ClientConnection", "ClientDisconnected", "ClientResponse", "Exchange", "Limits",
           "Server", "connect", "serve", "tls_context"]
