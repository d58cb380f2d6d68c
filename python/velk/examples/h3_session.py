"""What an HTTP/3 client keeps between runs to resume with a server: session
tickets, the server's transport parameters and NEW_TOKEN tokens, in a small
JSON file (bytes as hex; nothing is unpickled).

    session = Session.load("session.json")          # empty when the file is missing
    conn = velk.H3Connection(velk.CLIENT, ..., **session.connection_options(early_data=True))
    ...                                             # run the connection
    session.remember(conn)                          # its tickets, tokens and parameters
    session.save("session.json")

A ticket is used once (RFC 8446 Appendix C.4): `connection_options` takes the
newest one still within its lifetime and at most seven days old (RFC 8446
§4.6.1) out of the session. Ages are measured on the wall clock, which
outlives the process. 0-RTT is asked for only with a ticket that allows it
and the transport parameters the server sent last time: a client may only
send in 0-RTT what those limits allow (RFC 9000 §7.4.1). The file is bounded:
at most MAX_TICKETS tickets and MAX_TOKENS tokens, the newest kept.
"""

from __future__ import annotations

import json
import os
import time
from dataclasses import asdict, dataclass, field
from typing import Any

import velk
from velk.results import SessionTicket

MAX_TICKETS = 8
MAX_TOKENS = 4
# RFC 8446 §4.6.1: no ticket is used more than seven days after it arrived.
MAX_TICKET_AGE_S = 604800
# A session file larger than this is not read.
MAX_FILE_BYTES = 1 << 20


@dataclass
class StoredTicket:
    """A session ticket as the file keeps it (bytes as hex)."""

    ticket: str
    psk: str
    lifetime: int
    age_add: int
    early_data: bool
    received_at: float  # wall clock, seconds

    @property
    def identity(self) -> bytes:
        return bytes.fromhex(self.ticket)

    def age_ms(self, now: float) -> int:
        return max(0, int((now - self.received_at) * 1000))

    def usable(self, now: float) -> bool:
        return self.age_ms(now) <= min(self.lifetime, MAX_TICKET_AGE_S) * 1000


@dataclass
class Session:
    tickets: list[StoredTicket] = field(default_factory=list)
    transport_params: str | None = None  # hex, as the server sent them
    tokens: list[str] = field(default_factory=list)  # hex, newest last
    # The last connection: whether it asked for 0-RTT, and what the
    # handshake made of its resumption, (PSK, 0-RTT) accepted.
    early_data_sent: bool = False
    outcome: tuple[bool, bool] | None = None

    @classmethod
    def load(cls, path: str) -> Session:
        """The session saved at `path`; an empty one when there is none or it
        does not read."""
        try:
            if os.path.getsize(path) > MAX_FILE_BYTES:
                return cls()
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            return cls(tickets=[StoredTicket(**t) for t in data.get("tickets", [])],
                       transport_params=data.get("transport_params"),
                       tokens=list(data.get("tokens", [])))
        except (OSError, ValueError, TypeError):
            return cls()

    def save(self, path: str) -> None:
        data = {"tickets": [asdict(t) for t in self.tickets[-MAX_TICKETS:]],
                "transport_params": self.transport_params,
                "tokens": self.tokens[-MAX_TOKENS:]}
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1)
        os.replace(tmp, path)

    def connection_options(self, early_data: bool) -> dict[str, Any]:
        """H3Connection options resuming with the newest usable ticket (taken
        out of the session) and the newest token; {} when there is neither."""
        now = time.time()
        self.tickets = [t for t in self.tickets if t.usable(now)]
        self.early_data_sent = False
        options: dict[str, Any] = {}
        if self.tokens:
            options["validation_token"] = bytes.fromhex(self.tokens.pop())
        if not self.tickets:
            return options
        ticket = self.tickets.pop()
        options["resumption"] = SessionTicket(
            ticket.lifetime, ticket.age_add, b"", ticket.identity, b"",
            0xFFFFFFFF if ticket.early_data else None, bytes.fromhex(ticket.psk))
        options["obfuscated_ticket_age"] = (ticket.age_ms(now) + ticket.age_add) % 2**32
        if early_data and ticket.early_data and self.transport_params is not None:
            options["early_data"] = self.early_data_sent = True
            options["remembered_transport_params"] = bytes.fromhex(self.transport_params)
        return options

    def remember(self, conn: velk.H3Connection) -> None:
        """Keeps what `conn` received: its tickets, tokens, the server's
        transport parameters, and the outcome of its resumption."""
        now = time.time()
        for t in conn.session_tickets():
            if t.psk is not None and t.lifetime > 0:
                self.tickets.append(StoredTicket(t.ticket.hex(), t.psk.hex(), t.lifetime,
                                                 t.age_add, t.max_early_data_size is not None,
                                                 now))
        self.tickets = self.tickets[-MAX_TICKETS:]
        self.tokens = (self.tokens + [t.hex() for t in conn.validation_tokens()])[-MAX_TOKENS:]
        params = conn.peer_transport_parameters()
        if params:
            self.transport_params = params.hex()
        self.outcome = conn._resumption_state()

    def describe(self) -> str:
        """The last connection's resumption, in words."""
        resumed, early = self.outcome or (False, False)
        zero_rtt = "accepted" if early else "rejected" if self.early_data_sent else "not sent"
        return f"resumed={'yes' if resumed else 'no'}, 0-RTT={zero_rtt}"
