"""The limits a velk server keeps: timeouts and caps, one record."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class Limits:
    """Timeouts (seconds) and caps of a server.

    - `handshake_timeout`: a TLS handshake must finish within it;
    - `idle_timeout`: a connection with no request in progress is closed
      after it (HTTP/2: GOAWAY first);
    - `read_timeout`: a request head must arrive whole within it of its first
      byte, and a handler awaiting request body bytes gives up after it;
    - `write_timeout`: a client that takes no response bytes (a full socket
      buffer, or on HTTP/2 a closed flow-control window) for this long is
      dropped (HTTP/2: its stream is reset);
    - `shutdown_timeout`: how long a graceful shutdown lets requests in
      flight finish before the connections are cut;
    - `max_connections`: connections beyond it are closed at once;
    - `max_body`: request bodies larger than this are refused with 413;
    - `body_buffer`: request body bytes held for one request before the
      connection stops reading (HTTP/2: stops granting flow-control credit).
    """

    handshake_timeout: float = 10.0
    idle_timeout: float = 5.0
    read_timeout: float = 10.0
    write_timeout: float = 10.0
    shutdown_timeout: float = 10.0
    max_connections: int = 2048
    max_body: int = 64 << 20
    body_buffer: int = 256 << 10
