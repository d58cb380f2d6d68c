"""velk: a sans-IO HTTP/1.1, HTTP/2 and HTTP/3 protocol engine.

Feed received bytes (or UDP datagrams for HTTP/3) into a connection, pull
events out with ``next_event()``, call the send methods and write out what
``data_to_send()`` returns. velk never touches sockets, clocks or threads.
"""

from _velk import (
    CLIENT,
    CONNECTION_CLOSED,
    HTTP1,
    HTTP2,
    HTTP3,
    NEED_DATA,
    SERVER,
    Connection,
    ConnectionClosed,
    Data,
    EndOfMessage,
    GoAway,
    H1Connection,
    H2Connection,
    H3Connection,
    HeaderBlock,
    LocalProtocolError,
    NeedData,
    Ping,
    ProtocolError,
    RemoteProtocolError,
    Request,
    Response,
    RstStream,
    Settings,
    Stream,
    WindowUpdate,
    parse_datagram_header,
)

from velk.endpoint import EndpointEvent, QuicEndpoint, pack_address, unpack_address

__all__ = [
    "CLIENT",
    "CONNECTION_CLOSED",
    "HTTP1",
    "HTTP2",
    "HTTP3",
    "NEED_DATA",
    "SERVER",
    "Connection",
    "ConnectionClosed",
    "Data",
    "EndOfMessage",
    "EndpointEvent",
    "GoAway",
    "H1Connection",
    "H2Connection",
    "H3Connection",
    "HeaderBlock",
    "LocalProtocolError",
    "NeedData",
    "Ping",
    "ProtocolError",
    "QuicEndpoint",
    "RemoteProtocolError",
    "Request",
    "Response",
    "RstStream",
    "Settings",
    "Stream",
    "WindowUpdate",
    "pack_address",
    "parse_datagram_header",
    "unpack_address",
]
