"""Result records that the _velk extension builds for HTTP/3 and QUIC calls.

The extension looks these classes up by name on first use and calls them
with positional arguments in field order (``OutboundDatagram`` is the one
exception: it is allocated without calling the class and its two attributes
are then assigned once).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Literal

CloseCause = Literal["peer", "local", "idle_timeout", "handshake_timeout", "stateless_reset"]


@dataclass(frozen=True, slots=True)
class CloseInfo:
    """Why a connection closed.

    ``cause`` says who or what closed it: ``"peer"`` (its CONNECTION_CLOSE,
    with its code, reason and kind), ``"local"`` (ours: ``close()``, or an
    error velk detected, with the code, reason and kind we sent; a close that
    could send nothing gives INTERNAL_ERROR, 0x01, with the error's name),
    ``"idle_timeout"``, ``"handshake_timeout"`` (the handshake deadline passed)
    or ``"stateless_reset"`` (no frame: code 0, empty reason, not an
    application close).
    """

    error_code: int
    reason: bytes
    is_application: bool
    cause: CloseCause = "peer"


@dataclass(frozen=True, slots=True)
class SessionTicket:
    """A session ticket received from a server, for a later resumption."""

    lifetime: int
    age_add: int
    nonce: bytes
    ticket: bytes
    extensions: bytes
    max_early_data_size: int | None
    psk: bytes | None

    @property
    def identity(self) -> bytes:
        """The PSK identity a resuming client offers: the ticket itself. With
        it a SessionTicket is a ready `resumption` option."""
        return self.ticket

    def __repr__(self) -> str:
        # The PSK is a secret: never shown.
        return (
            f"SessionTicket(lifetime={self.lifetime!r}, age_add={self.age_add!r}, "
            f"nonce={self.nonce!r}, ticket=<{len(self.ticket)} bytes>, "
            f"extensions={self.extensions!r}, max_early_data_size={self.max_early_data_size!r}, "
            f"psk={'<hidden>' if self.psk is not None else None})"
        )


@dataclass(frozen=True, slots=True)
class LocalConnectionId:
    """A connection ID this endpoint issued, with its sequence number."""

    sequence: int
    connection_id: bytes


class OutboundDatagram:
    """A datagram to send and the peer address it goes to (None: the current path).

    Each attribute can be assigned once; afterwards the record is read-only.
    """

    __slots__ = ("data", "peer_address")
    data: bytes
    peer_address: bytes | None

    def __init__(self, data: bytes, peer_address: bytes | None = None) -> None:
        object.__setattr__(self, "data", data)
        object.__setattr__(self, "peer_address", peer_address)

    def __setattr__(self, name: str, value: Any) -> None:
        if name not in OutboundDatagram.__slots__:
            raise AttributeError(f"OutboundDatagram has no attribute {name!r}")
        try:
            object.__getattribute__(self, name)
        except AttributeError:
            object.__setattr__(self, name, value)
            return
        raise AttributeError(f"OutboundDatagram.{name} is read-only")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"OutboundDatagram.{name} is read-only")

    def __repr__(self) -> str:
        data = getattr(self, "data", None)
        peer = getattr(self, "peer_address", None)
        return f"OutboundDatagram(data={data!r}, peer_address={peer!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, OutboundDatagram):
            return NotImplemented
        return (getattr(self, "data", None), getattr(self, "peer_address", None)) == (
            getattr(other, "data", None),
            getattr(other, "peer_address", None),
        )

    __hash__ = None  # type: ignore[assignment]


@dataclass(frozen=True, slots=True)
class DatagramHeader:
    """The routable prefix of a received QUIC datagram."""

    destination_connection_id: bytes
    source_connection_id: bytes
    version: int
    is_long_header: bool
    is_initial: bool
    token: bytes


__all__ = [
    "CloseCause",
    "CloseInfo",
    "DatagramHeader",
    "LocalConnectionId",
    "OutboundDatagram",
    "SessionTicket",
]
