"""velk on asyncio: HTTP/1.1 and HTTP/2 servers and clients over TCP, and
HTTP/3 over UDP (`serve_http3`, `connect_http3`).

``server = await velk.aio.serve(handler, host, port, ssl=tls_context(cert, key))``
serves until ``await server.close()``; ``handler(exchange)`` answers one
request (`Exchange`), the same on both protocols. `connect` opens a client
connection for requests.
"""

from velk.aio.client import ClientConnection, ClientResponse, connect
from velk.aio.config import Limits
from velk.aio.exchange import ClientDisconnected, Exchange
from velk.aio.http3 import Http3Server, serve_http3
from velk.aio.http3_client import Http3ClientConnection, connect_http3
from velk.aio.server import Server, serve, tls_context

__all__ = ["ClientConnection", "ClientDisconnected", "ClientResponse", "Exchange",
           "Http3ClientConnection", "Http3Server", "Limits", "Server", "connect",
           "connect_http3", "serve", "serve_http3", "tls_context"]
