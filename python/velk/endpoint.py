"""QuicEndpoint: many HTTP/3 connections on one UDP socket, sans-IO.

The endpoint owns no socket and no clock. Give it every datagram the socket
receives with the sender's address (opaque bytes; `pack_address` makes them
from a socket address) and the time in microseconds on the clock the
connections use; send what `datagrams_to_send()` returns; call
`handle_timeout(now)` when `next_timeout()` says so:

    endpoint = QuicEndpoint(server_options={"credentials": {...}})
    conn = endpoint.receive_datagram(data, pack_address(addr), now)
    if conn is not None:
        ...                                   # conn.next_event() as usual
    for data, address in endpoint.datagrams_to_send():
        sock.sendto(data, unpack_address(address))

What it does for the connections:

- Routing. Every datagram goes by its destination connection ID to its
  connection, whichever address it came from (a migrated or rebound client
  keeps its connection; the connection validates the new path and its
  answers follow it). The endpoint chooses the server's connection IDs
  (random, `CID_LENGTH` bytes), issues more once the handshake is confirmed
  (up to the peer's active_connection_id_limit, at most
  `max_connection_ids`) and follows the IDs each connection retires, by
  re-reading its list whenever its generation changes. Clients created with
  `connect()` share the socket the same way, routed by their own IDs.
- Stateless answers (RFC 9000 §5.2, §6, §10.3, §17.2.1, §17.2.5): a Version
  Negotiation packet for an unknown version in a datagram large enough to
  open a connection; a Retry when address validation is asked for; a
  stateless reset, smaller than its trigger and rate-limited, for a short
  header whose connection is unknown. Anything else that matches no
  connection is dropped without leaving state: only a version-1 Initial in
  a datagram of at least 1200 bytes can open a connection, and the
  connection is kept only when its Initial authenticates.
- Address validation (RFC 9000 §8.1): Retry by policy ("never", "always",
  or a number: Retry once that many handshakes are in progress), and
  NEW_TOKEN tokens for returning clients. Tokens carry their fields in the
  clear under an HMAC-SHA256 tag keyed from the endpoint's `secret`: a
  Retry token is bound to the client's address and the original
  destination connection ID and expires after `retry_token_lifetime`
  seconds; a NEW_TOKEN token is bound to the client's IP address and
  expires after `new_token_lifetime` seconds.
- Stateless reset tokens are HMAC-SHA256 of the connection ID under the
  same secret, so an endpoint restarted with the same secret still resets
  the connections of its predecessor.
- Bounded state: at most `max_connections` connections and
  `max_handshakes` handshakes in progress; beyond them a client gets a
  Retry (when it has not proven its address) or a CONNECTION_CLOSE with
  CONNECTION_REFUSED, and when the table is full the oldest unfinished
  handshake makes room first. A closed connection is forgotten with all its
  IDs after `drain_period` microseconds (RFC 9000 §10.2).
- One timer heap over all connections, with lazy invalidation: a tick
  touches only the connections that are due.

Not thread-safe: one endpoint is driven from one thread (or event loop).
"""

from __future__ import annotations

import heapq
import hmac
import ipaddress
import itertools
import os
import socket
import struct
import time
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Literal, cast

import _velk
from _velk import H3Connection

if TYPE_CHECKING:
    from _velk import _QuicTransportParameters

# Length of every connection ID the endpoint chooses. Short headers carry no
# length, so the endpoint reads this many bytes after the first byte.
CID_LENGTH = 8
# RFC 9000 §14.1: a client's first datagram carries at least 1200 bytes.
MIN_INITIAL_DATAGRAM = 1200
# RFC 9000 §7.2: a client's first destination connection ID has at least 8.
MIN_ORIGINAL_DCID = 8
# RFC 9000 §10.3: a stateless reset has at least 21 bytes (1 + 4
# unpredictable + the 16-byte token) and is smaller than the datagram that
# triggered it, so only a datagram of at least 22 bytes gets one; one of at
# most 43 bytes gets a reset one byte shorter, a larger one a reset of 42 to
# 63 bytes. Two endpoints resetting each other shrink the exchange to nothing.
MIN_RESET = 21
MIN_RESET_TRIGGER = MIN_RESET + 1
_SHORT_TRIGGER = 43
RESET_TOKEN_LENGTH = 16
# How many connections of one peer address a datagram of unknown ID is
# offered to as a possible Stateless Reset.
RESET_CHECKS = 8
# Transport error code CONNECTION_REFUSED (RFC 9000 §20.1).
CONNECTION_REFUSED = 0x02
# Transport parameter active_connection_id_limit (RFC 9000 §18.2) and its
# default when absent.
_TP_ACTIVE_CID_LIMIT = 0x0E
_DEFAULT_ACTIVE_CID_LIMIT = 2

_RETRY_TOKEN = 0x52
_NEW_TOKEN = 0x4E
_TAG_LENGTH = 16
_TOKEN_HEAD = struct.Struct("!BQ")  # kind, issue time in milliseconds

RetryPolicy = Literal["never", "always"] | int
EventKind = Literal["accepted", "closed"]


def pack_address(address: tuple[Any, ...]) -> bytes:
    """A socket address ``(host, port, ...)`` as the stable bytes the
    endpoint and the connections key paths with: the packed IP address (4 or
    16 bytes) followed by the port (2 bytes, big-endian)."""
    host, port = str(address[0]), int(address[1])
    return ipaddress.ip_address(host).packed + port.to_bytes(2, "big")


def unpack_address(address: bytes) -> tuple[str, int]:
    """The ``(host, port)`` that `pack_address` made `address` from."""
    if len(address) not in (6, 18):
        raise ValueError("not an address made by pack_address")
    family = socket.AF_INET if len(address) == 6 else socket.AF_INET6
    return socket.inet_ntop(family, address[:-2]), int.from_bytes(address[-2:], "big")


def _host_part(address: bytes) -> bytes:
    """The IP part of a `pack_address` address (a NAT may change the port
    between connections); other addresses are taken whole."""
    return address[:-2] if len(address) in (6, 18) else address


def _read_varint(data: bytes, offset: int) -> tuple[int, int]:
    """RFC 9000 §16: (value, next offset); IndexError when truncated."""
    first = data[offset]
    length = 1 << (first >> 6)
    if offset + length > len(data):
        raise IndexError("truncated varint")
    value = first & 0x3F
    for b in data[offset + 1:offset + length]:
        value = (value << 8) | b
    return value, offset + length


def active_connection_id_limit(params: bytes | None) -> int:
    """The peer's active_connection_id_limit from its encoded transport
    parameters (RFC 9000 §18.2; 2 when absent or unreadable)."""
    if not params:
        return _DEFAULT_ACTIVE_CID_LIMIT
    offset = 0
    try:
        while offset < len(params):
            pid, offset = _read_varint(params, offset)
            length, offset = _read_varint(params, offset)
            if pid == _TP_ACTIVE_CID_LIMIT:
                value, _ = _read_varint(params[offset:offset + length], 0)
                return value
            offset += length
    except IndexError:
        pass
    return _DEFAULT_ACTIVE_CID_LIMIT


class TokenBucket:
    """At most `rate` events a second on average, `burst` at once."""

    def __init__(self, rate: float, burst: int) -> None:
        self.rate = rate
        self.burst = burst
        self._tokens = float(burst)
        self._last: int | None = None

    def take(self, now: int) -> bool:
        if self._last is not None and now > self._last:
            self._tokens = min(float(self.burst),
                               self._tokens + (now - self._last) * self.rate / 1e6)
        if self._last is None or now > self._last:
            self._last = now
        if self._tokens < 1.0:
            return False
        self._tokens -= 1.0
        return True


@dataclass
class EndpointEvent:
    """Something that happened to one of the endpoint's connections:
    ``"accepted"`` (a server connection authenticated its client's first
    Initial) or ``"closed"`` (a connection closed, by either side or its
    timers; it is forgotten after the draining period)."""

    kind: EventKind
    connection: H3Connection
    peer_address: bytes | None


@dataclass
class EndpointStats:
    """Counters of what the endpoint did with datagrams that opened no
    connection or matched none."""

    dropped: int = 0
    version_negotiations: int = 0
    retries: int = 0
    stateless_resets: int = 0
    resets_rate_limited: int = 0
    refused: int = 0
    evicted: int = 0
    invalid_tokens: int = 0


@dataclass(eq=False)
class _Record:
    conn: H3Connection
    is_client: bool
    address: bytes
    # Local connection IDs routed to this connection, and the generation
    # of the list they were read from.
    cids: set[bytes] = field(default_factory=set)
    generation: int = -1
    # The client's first destination ID (server side), routed until the
    # handshake is confirmed.
    original_dcid: bytes | None = None
    next_sequence: int = 1
    peer_sequence: int = 0
    accepted: bool = False
    confirmed: bool = False
    closed: bool = False
    forget_at: int | None = None
    timer_due: int | None = None


class QuicEndpoint:
    """Routes datagrams of one UDP socket to many HTTP/3 connections; see
    the module documentation.

    `server_options` are the H3Connection keyword options of every server
    connection (credentials, transport_params, ...), or a callable that
    returns them given the client's first destination connection ID; None
    accepts no connections (a client-only endpoint). `secret` keys tokens
    and stateless resets (32 random bytes by default: give the same secret
    to a restarted endpoint so that it recognises its tokens and resets the
    connections of its predecessor). `on_forget` is called with every
    connection the endpoint drops. `wall_clock` gives the seconds that
    token ages are measured in (tokens outlive the process).
    """

    def __init__(
        self,
        server_options: Mapping[str, Any] | Callable[[bytes], Mapping[str, Any]] | None = None,
        *,
        secret: bytes | None = None,
        retry: RetryPolicy = "never",
        max_connections: int = 4096,
        max_handshakes: int = 256,
        max_connection_ids: int = 4,
        issue_new_tokens: bool = True,
        retry_token_lifetime: float = 10.0,
        new_token_lifetime: float = 24 * 3600.0,
        drain_period: int = 3_000_000,
        reset_rate: float = 100.0,
        reset_burst: int = 20,
        on_forget: Callable[[H3Connection], None] | None = None,
        wall_clock: Callable[[], float] = time.time,
    ) -> None:
        if not (retry in ("never", "always") or (isinstance(retry, int)
                                                 and not isinstance(retry, bool)
                                                 and retry >= 0)):
            raise ValueError("retry must be 'never', 'always' or a number of handshakes")
        if max_connection_ids < 1:
            raise ValueError("max_connection_ids must be at least 1")
        secret = os.urandom(32) if secret is None else secret
        self._reset_key = hmac.digest(secret, b"velk stateless reset", "sha256")
        self._token_key = hmac.digest(secret, b"velk address token", "sha256")
        self._server_options = server_options
        self.retry: RetryPolicy = retry
        self.max_connections = max_connections
        self.max_handshakes = max_handshakes
        self.max_connection_ids = max_connection_ids
        self.issue_new_tokens = issue_new_tokens
        self.retry_token_lifetime = retry_token_lifetime
        self.new_token_lifetime = new_token_lifetime
        self.drain_period = drain_period
        self._reset_bucket = TokenBucket(reset_rate, reset_burst)
        self._on_forget = on_forget
        self._wall_clock = wall_clock
        self.stats = EndpointStats()
        # Connection ID -> record; every record in insertion (age) order.
        self._routes: dict[bytes, _Record] = {}
        self._records: dict[H3Connection, _Record] = {}
        self._handshakes = 0
        # (due, tie-breaker, record, is_forget): a connection's entry is live
        # while its due equals record.timer_due (or, for a forget entry,
        # record.forget_at); stale entries are skipped when popped.
        self._heap: list[tuple[int, int, _Record, bool]] = []
        self._tie = itertools.count()
        self._dirty: dict[_Record, None] = {}
        self._stateless: list[tuple[bytes, bytes]] = []
        self._events: list[EndpointEvent] = []
        # Peer address -> the connections last heard from it (a Stateless
        # Reset carries no ID of ours: it goes to the connections of its
        # sender, whose engines recognise its token).
        self._by_address: dict[bytes, dict[_Record, None]] = {}

    # ---- the caller's side ----------------------------------------------------------------

    def __len__(self) -> int:
        """How many connection records the endpoint holds (draining ones too)."""
        return len(self._records)

    def connections(self) -> Iterator[H3Connection]:
        """Every connection the endpoint holds, oldest first."""
        return iter(list(self._records))

    @property
    def handshakes_in_progress(self) -> int:
        return self._handshakes

    @property
    def routed_connection_ids(self) -> int:
        """How many connection IDs route to a connection."""
        return len(self._routes)

    def peer_address(self, conn: H3Connection) -> bytes | None:
        """Where `conn`'s datagrams currently go."""
        rec = self._records.get(conn)
        return None if rec is None else self._current_address(rec)

    def events(self) -> list[EndpointEvent]:
        """The events since the last call, oldest first."""
        events, self._events = self._events, []
        return events

    def receive_datagram(self, data: bytes, peer_address: bytes, now: int) -> H3Connection | None:
        """Takes one received datagram; returns the connection it went to
        (its events are ready to be read), or None when it went to none."""
        try:
            header = _velk.parse_datagram_header(data)
        except _velk.RemoteProtocolError:
            self.stats.dropped += 1
            return None
        if not header.is_long_header:
            rec = self._routes.get(bytes(data[1:1 + CID_LENGTH]))
            if rec is None:
                return self._unknown_short_header(data, peer_address, now)
        else:
            rec = self._routes.get(header.destination_connection_id)
            if rec is None:
                if header.version not in (0, 1):
                    self._negotiate_version(data, header, peer_address)
                elif header.is_initial and self._server_options is not None:
                    return self._accept(data, header, peer_address, now)
                else:
                    self.stats.dropped += 1
                return None
        self._deliver(rec, data, peer_address, now)
        return rec.conn

    def receive_segments(self, buffer: bytes, segment_size: int, peer_address: bytes,
                         now: int) -> list[H3Connection]:
        """Takes a buffer of datagrams received together (generic receive
        offload: every `segment_size` bytes one datagram, the last may be
        shorter) from one peer; returns the connections they went to. When
        every datagram is a short header for the same known connection ID,
        the connection takes the buffer in one call."""
        size = len(buffer)
        if segment_size <= 0 or segment_size >= size:
            conn = self.receive_datagram(buffer, peer_address, now)
            return [] if conn is None else [conn]
        cid = bytes(buffer[1:1 + CID_LENGTH])
        rec = self._routes.get(cid) if not buffer[0] & 0x80 else None
        if rec is not None and all(
                not buffer[at] & 0x80 and buffer[at + 1:at + 1 + CID_LENGTH] == cid
                for at in range(segment_size, size, segment_size)):
            try:
                rec.conn.receive_datagrams(buffer, segment_size, now, peer_address)
            except _velk.ProtocolError:
                pass  # as in _deliver
            self._after(rec, now)
            return [rec.conn]
        view = memoryview(buffer)
        went: list[H3Connection] = []
        for at in range(0, size, segment_size):
            conn = self.receive_datagram(bytes(view[at:at + segment_size]), peer_address, now)
            if conn is not None and conn not in went:
                went.append(conn)
        return went

    def connect(self, peer_address: bytes, now: int, **options: Any) -> H3Connection:
        """A new client connection to `peer_address` routed through this
        endpoint (its connection ID is chosen here); `options` are the
        H3Connection keyword options (a `connection_id` of its own must have
        CID_LENGTH bytes). Unless `transport_params` say otherwise, the
        connection accepts `max_connection_ids` IDs from its server, so that
        it has spare ones to migrate with. Its first flight is in
        `datagrams_to_send()`."""
        cid = options.pop("connection_id", None) or self._fresh_cid()
        if len(cid) != CID_LENGTH or cid in self._routes:
            raise ValueError(f"connection_id must be {CID_LENGTH} bytes and unused here")
        params = dict(options.pop("transport_params", None) or {})
        params.setdefault("active_connection_id_limit", max(2, self.max_connection_ids))
        conn = H3Connection(_velk.CLIENT, connection_id=cid,
                            transport_params=cast("_QuicTransportParameters", params), **options)
        rec = _Record(conn, True, peer_address)
        self._add(rec)
        self._route(rec, cid)
        self._handshakes += 1
        self._after(rec, now)
        return conn

    def migrate(self, conn: H3Connection) -> bool:
        """Moves client connection `conn` to an unused connection ID of its
        peer before it sends from a new local address (RFC 9000 §9.5: a
        new path gets a new ID); False when the peer has given none to
        spare (it then keeps its ID)."""
        rec = self._records[conn]
        if not rec.is_client:
            raise ValueError("only a client connection migrates")
        moved = False
        for sequence in range(rec.peer_sequence + 1, rec.peer_sequence + 9):
            try:
                conn.use_peer_connection_id(sequence)
            except ValueError:
                continue
            rec.peer_sequence = sequence
            moved = True
            break
        # The server learns the new address from our packets (RFC 9000 §9.2),
        # and a client with nothing else to send would send none: a path
        # challenge goes out now, and the acknowledgement of its answer is
        # the non-probing packet the server follows.
        try:
            conn.challenge_path(rec.address, os.urandom(8))
        except _velk.ProtocolError:
            pass  # the connection is closing; nothing is to be moved
        return moved

    def wake(self, conn: H3Connection, now: int) -> None:
        """Tells the endpoint that `conn` was used outside a receive or a
        timer (a request sent, a response written): its datagrams join the
        next `datagrams_to_send()` and its timer is rearmed."""
        rec = self._records.get(conn)
        if rec is not None:
            self._after(rec, now)

    def datagrams_to_send(self) -> list[tuple[bytes, bytes]]:
        """Every datagram due out, as (data, peer address), stateless answers
        first."""
        out, self._stateless = self._stateless, []
        dirty, self._dirty = self._dirty, {}
        for rec in dirty:
            fallback = None
            for d in rec.conn.data_to_send_with_addresses():
                address = d.peer_address
                if address is None:
                    if fallback is None:
                        fallback = self._current_address(rec)
                    address = fallback
                out.append((d.data, address))
        return out

    def segments_to_send(self, max_segments: int = 64) -> list[tuple[bytes, int, bytes]]:
        """Every datagram due out, as `datagrams_to_send()` gives them but in
        batches for generic segmentation offload: (buffer, segment_size,
        peer address), each buffer consecutive datagrams for one address,
        all `segment_size` bytes but the last (at most `max_segments`)."""
        out = [(data, len(data), address) for data, address in self._stateless]
        self._stateless = []
        dirty, self._dirty = self._dirty, {}
        for rec in dirty:
            fallback = None
            for buffer, segment_size, address in rec.conn.data_to_send_segmented(max_segments):
                if address is None:
                    if fallback is None:
                        fallback = self._current_address(rec)
                    address = fallback
                out.append((buffer, segment_size, address))
        return out

    def next_timeout(self) -> int | None:
        """When `handle_timeout` must run next (same clock as `now`), or None."""
        heap = self._heap
        while heap and not self._live(heap[0]):
            heapq.heappop(heap)
        return heap[0][0] if heap else None

    def handle_timeout(self, now: int) -> list[H3Connection]:
        """Runs the timers that are due; returns the connections whose
        timers ran (they may have events)."""
        ran = []
        heap = self._heap
        while heap and heap[0][0] <= now:
            entry = heapq.heappop(heap)
            if not self._live(entry):
                continue
            _, _, rec, is_forget = entry
            if is_forget:
                self._forget(rec)
                continue
            rec.timer_due = None
            try:
                rec.conn.handle_timeout(now)
            except _velk.ProtocolError:
                pass  # the connection closed itself; its close is queued
            self._after(rec, now)
            ran.append(rec.conn)
        return ran

    def close_all(self, now: int, error_code: int = 0x100, reason: bytes = b"") -> None:
        """Closes every open connection (an HTTP/3 application close with
        `error_code` once 1-RTT keys exist)."""
        for rec in list(self._records.values()):
            if not rec.closed and not rec.conn.is_closed():
                try:
                    rec.conn.close(error_code=error_code, reason=reason)
                except _velk.ProtocolError:
                    pass
            self._after(rec, now)

    # ---- tokens ----------------------------------------------------------------------------

    def reset_token(self, cid: bytes) -> bytes:
        """The stateless reset token of local connection ID `cid`."""
        return hmac.digest(self._reset_key, cid, "sha256")[:RESET_TOKEN_LENGTH]

    def _tag(self, kind: int, issued: int, binding: bytes, odcid: bytes) -> bytes:
        msg = _TOKEN_HEAD.pack(kind, issued) + bytes([len(binding)]) + binding + odcid
        return hmac.digest(self._token_key, msg, "sha256")[:_TAG_LENGTH]

    def make_token(self, kind: Literal["retry", "new_token"], peer_address: bytes,
                   odcid: bytes = b"") -> bytes:
        """A Retry token bound to `peer_address` and `odcid`, or a NEW_TOKEN
        token bound to the address's IP part."""
        code = _RETRY_TOKEN if kind == "retry" else _NEW_TOKEN
        binding = peer_address if code == _RETRY_TOKEN else _host_part(peer_address)
        issued = int(self._wall_clock() * 1000)
        head = _TOKEN_HEAD.pack(code, issued) + bytes([len(odcid)]) + odcid
        return head + self._tag(code, issued, binding, odcid)

    def check_token(self, token: bytes, peer_address: bytes
                    ) -> tuple[Literal["retry", "new_token", "invalid", "foreign"], bytes]:
        """What `token` is: ``"retry"`` (valid; with its original destination
        ID), ``"new_token"`` (valid), ``"invalid"`` (one of ours that fails:
        wrong address, expired or tampered) or ``"foreign"`` (not ours)."""
        head = _TOKEN_HEAD.size
        if len(token) < head + 1 + _TAG_LENGTH or token[0] not in (_RETRY_TOKEN, _NEW_TOKEN):
            return "foreign", b""
        kind, issued = _TOKEN_HEAD.unpack_from(token)
        odcid_len = token[head]
        if len(token) != head + 1 + odcid_len + _TAG_LENGTH or odcid_len > 20:
            return "foreign", b""
        odcid = token[head + 1:head + 1 + odcid_len]
        binding = peer_address if kind == _RETRY_TOKEN else _host_part(peer_address)
        if not hmac.compare_digest(token[-_TAG_LENGTH:], self._tag(kind, issued, binding, odcid)):
            return "invalid", b""
        lifetime = self.retry_token_lifetime if kind == _RETRY_TOKEN else self.new_token_lifetime
        age_ms = int(self._wall_clock() * 1000) - issued
        # A little clock skew between restarts is tolerated, not the future.
        if age_ms > lifetime * 1000 or age_ms < -1000:
            return "invalid", b""
        if kind == _RETRY_TOKEN:
            return "retry", odcid
        return "new_token", b""

    # ---- inside ----------------------------------------------------------------------------

    def _fresh_cid(self) -> bytes:
        while True:
            cid = os.urandom(CID_LENGTH)
            if cid not in self._routes:
                return cid

    def _add(self, rec: _Record) -> None:
        self._records[rec.conn] = rec
        self._by_address.setdefault(rec.address, {})[rec] = None

    def _readdress(self, rec: _Record, address: bytes) -> None:
        peers = self._by_address.get(rec.address)
        if peers is not None:
            peers.pop(rec, None)
            if not peers:
                del self._by_address[rec.address]
        rec.address = address
        if rec.conn in self._records:
            self._by_address.setdefault(address, {})[rec] = None

    def _route(self, rec: _Record, cid: bytes) -> None:
        self._routes[cid] = rec
        rec.cids.add(cid)

    def _unroute(self, rec: _Record, cid: bytes) -> None:
        rec.cids.discard(cid)
        if self._routes.get(cid) is rec:
            del self._routes[cid]

    def _live(self, entry: tuple[int, int, _Record, bool]) -> bool:
        due, _, rec, is_forget = entry
        if rec.conn not in self._records:
            return False
        return due == (rec.forget_at if is_forget else rec.timer_due)

    def _push(self, due: int, rec: _Record, is_forget: bool) -> None:
        heap = self._heap
        heapq.heappush(heap, (due, next(self._tie), rec, is_forget))
        # Stale entries pile up when timers move; rebuild before they dominate.
        if len(heap) > 64 and len(heap) > 4 * len(self._records):
            self._heap = [e for e in heap if self._live(e)]
            heapq.heapify(self._heap)

    def _current_address(self, rec: _Record) -> bytes:
        if not rec.is_client:
            address = rec.conn._endpoint_peer_address()
            if address is not None and address != rec.address:
                self._readdress(rec, address)
        return rec.address

    def _deliver(self, rec: _Record, data: bytes, peer_address: bytes, now: int) -> None:
        try:
            rec.conn.receive_datagram(data, now, peer_address)
        except _velk.ProtocolError:
            pass  # the connection closed itself (its close is queued) or dropped the datagram
        self._after(rec, now)

    def _after(self, rec: _Record, now: int) -> None:
        """Brings the endpoint's view of `rec` up to date after a call into
        its connection: IDs, handshake progress, closing, timer, output."""
        conn = rec.conn
        if rec.conn not in self._records:
            return
        self._dirty[rec] = None
        if rec.closed:
            return
        if conn.is_closed():
            self._close(rec, now)
            return
        self._sync_ids(rec)
        if not rec.confirmed and conn._handshake_state()[1]:
            rec.confirmed = True
            self._handshakes -= 1
            if rec.original_dcid is not None:
                self._unroute(rec, rec.original_dcid)
            if not rec.is_client and self.issue_new_tokens:
                try:
                    conn.send_new_token(self.make_token("new_token", self._current_address(rec)))
                except _velk.ProtocolError:
                    pass
            self._issue_ids(rec)
        due = conn.next_timeout()
        if due != rec.timer_due:
            rec.timer_due = due
            if due is not None:
                self._push(due, rec, False)

    def _sync_ids(self, rec: _Record) -> None:
        generation = rec.conn._endpoint_connection_id_generation()
        if generation == rec.generation:
            return
        rec.generation = generation
        active = {lid.connection_id for lid in rec.conn.local_connection_ids()}
        for cid in list(rec.cids):
            if cid not in active and cid != rec.original_dcid:
                self._unroute(rec, cid)
        for cid in active:
            if cid not in rec.cids:
                self._route(rec, cid)
        if rec.confirmed:
            self._issue_ids(rec)

    def _issue_ids(self, rec: _Record) -> None:
        """Tops the connection's active IDs up to what the peer accepts, at
        most max_connection_ids (RFC 9000 §5.1.1)."""
        conn = rec.conn
        limit = min(self.max_connection_ids,
                    active_connection_id_limit(conn.peer_transport_parameters()))
        active = len(rec.cids) - (1 if rec.original_dcid in rec.cids else 0)
        issued = False
        while active < limit:
            cid = self._fresh_cid()
            try:
                conn._endpoint_issue_connection_id(rec.next_sequence, cid, self.reset_token(cid))
            except (ValueError, _velk.ProtocolError):
                break
            rec.next_sequence += 1
            self._route(rec, cid)
            active += 1
            issued = True
        if issued:
            rec.generation = conn._endpoint_connection_id_generation()

    def _close(self, rec: _Record, now: int) -> None:
        rec.closed = True
        rec.timer_due = None
        if not rec.confirmed:
            rec.confirmed = True
            self._handshakes -= 1
        rec.forget_at = now + self.drain_period
        self._push(rec.forget_at, rec, True)
        if rec.accepted or rec.is_client:
            self._events.append(EndpointEvent("closed", rec.conn, rec.address))

    def _forget(self, rec: _Record) -> None:
        if self._records.pop(rec.conn, None) is None:
            return
        self._readdress(rec, rec.address)
        for cid in list(rec.cids):
            self._unroute(rec, cid)
        if not rec.closed and not rec.confirmed:
            self._handshakes -= 1
        self._dirty.pop(rec, None)
        if self._on_forget is not None:
            self._on_forget(rec.conn)

    def _negotiate_version(self, data: bytes, header: Any, peer_address: bytes) -> None:
        # RFC 9000 §5.2.2: only a datagram large enough to open a connection
        # gets a Version Negotiation packet, and never one answering a
        # Version Negotiation packet (version 0, which never reaches here).
        if self._server_options is None or len(data) < MIN_INITIAL_DATAGRAM:
            self.stats.dropped += 1
            return
        self.stats.version_negotiations += 1
        self._stateless.append((_velk._build_version_negotiation(
            header.destination_connection_id, header.source_connection_id), peer_address))

    def _unknown_short_header(self, data: bytes, peer_address: bytes, now: int
                              ) -> H3Connection | None:
        # RFC 9000 §10.3.1: it may be a Stateless Reset from the peer of one
        # of our connections.
        for rec in list(self._by_address.get(peer_address, {}))[:RESET_CHECKS]:
            if rec.closed:
                continue
            self._deliver(rec, data, peer_address, now)
            if rec.conn.is_closed():
                return rec.conn
        self._maybe_reset(data, peer_address, now)
        return None

    def _maybe_reset(self, data: bytes, peer_address: bytes, now: int) -> None:
        # RFC 9000 §10.3, §10.3.3: smaller than its trigger, rate-limited.
        if len(data) < MIN_RESET_TRIGGER:
            self.stats.dropped += 1
            return
        if not self._reset_bucket.take(now):
            self.stats.resets_rate_limited += 1
            return
        if len(data) <= _SHORT_TRIGGER:
            size = len(data) - 1
        else:
            size = min(len(data) - 1, _SHORT_TRIGGER - 1 + os.urandom(1)[0] % 22)
        cid = bytes(data[1:1 + CID_LENGTH])
        body = os.urandom(size - RESET_TOKEN_LENGTH)
        # A short header: fixed bit set, the rest unpredictable.
        packet = bytes([0x40 | (body[0] & 0x3F)]) + body[1:] + self.reset_token(cid)
        self.stats.stateless_resets += 1
        self._stateless.append((packet, peer_address))

    def _wants_retry(self) -> bool:
        if self.retry == "always":
            return True
        if self.retry == "never":
            return False
        return self._handshakes >= self.retry

    def _evict_handshake(self) -> bool:
        """Closes the oldest connection whose handshake is unfinished to make
        room; False when every connection has finished its handshake."""
        for rec in self._records.values():
            if not rec.confirmed and not rec.closed and not rec.is_client:
                try:
                    rec.conn.close(error_code=0x100)
                except _velk.ProtocolError:
                    pass
                self._dirty[rec] = None
                # Its close goes out with the next send; the record goes now.
                out = [(d.data, self._current_address(rec))
                       for d in rec.conn.data_to_send_with_addresses()]
                self._stateless.extend(out)
                self._forget(rec)
                self.stats.evicted += 1
                return True
        return False

    def _accept(self, data: bytes, header: Any, peer_address: bytes, now: int
                ) -> H3Connection | None:
        dcid = header.destination_connection_id
        # RFC 9000 §14.1 and §7.2.
        if len(data) < MIN_INITIAL_DATAGRAM or len(dcid) < MIN_ORIGINAL_DCID:
            self.stats.dropped += 1
            return None
        validated = False
        odcid: bytes | None = None
        if header.token:
            kind, token_odcid = self.check_token(header.token, peer_address)
            if kind == "retry":
                if len(dcid) != CID_LENGTH:
                    self.stats.dropped += 1
                    return None
                validated, odcid = True, token_odcid
            elif kind == "new_token":
                validated = True
            elif kind == "invalid":
                self.stats.invalid_tokens += 1
                # RFC 9000 §8.1.2: a Retry token that fails is not taken as
                # absent; the client would loop. Drop.
                if header.token[0] == _RETRY_TOKEN:
                    return None
        full = len(self._records) >= self.max_connections
        busy = self._handshakes >= self.max_handshakes
        # Beyond max_handshakes a client proves its address first, whatever
        # the policy: a flood of spoofed Initials then costs no state.
        if not validated and (busy or self._wants_retry()):
            self._send_retry(header, peer_address)
            return None
        if full or busy:
            if not self._evict_handshake():
                self._refuse(data, dcid, peer_address, now)
                return None
        scid = dcid if odcid is not None else self._fresh_cid()
        conn = self._new_server_connection(dcid, scid, odcid, validated)
        try:
            conn.receive_datagram(data, now, peer_address)
        except _velk.ProtocolError:
            pass
        if not conn._endpoint_ready():
            # Nothing authenticated: nothing kept. A connection that failed
            # its handshake at once still sends its CONNECTION_CLOSE.
            if conn.is_closed():
                self._stateless.extend((d.data, peer_address)
                                       for d in conn.data_to_send_with_addresses())
            self.stats.dropped += 1
            if self._on_forget is not None:
                self._on_forget(conn)
            return None
        rec = _Record(conn, False, peer_address, accepted=True)
        self._add(rec)
        self._handshakes += 1
        self._route(rec, scid)
        if odcid is None:
            rec.original_dcid = dcid
            self._route(rec, dcid)
        self._events.append(EndpointEvent("accepted", conn, peer_address))
        self._after(rec, now)
        return conn

    def _new_server_connection(self, dcid: bytes, scid: bytes, odcid: bytes | None,
                               validated: bool) -> H3Connection:
        options = self._server_options
        assert options is not None
        opts = dict(options(dcid) if callable(options) else options)
        params = dict(opts.pop("transport_params", None) or {})
        params["stateless_reset_token"] = self.reset_token(scid)
        conn = H3Connection(_velk.SERVER, transport_params=cast("_QuicTransportParameters", params),
                            **opts)
        conn._set_endpoint_context(scid, odcid, validated)
        return conn

    def _send_retry(self, header: Any, peer_address: bytes) -> None:
        dcid = header.destination_connection_id
        if len(dcid) > 20:
            self.stats.dropped += 1
            return
        token = self.make_token("retry", peer_address, dcid)
        packet = _velk._build_retry(dcid, header.source_connection_id, self._fresh_cid(), token)
        self.stats.retries += 1
        self._stateless.append((packet, peer_address))

    def _refuse(self, data: bytes, dcid: bytes, peer_address: bytes, now: int) -> None:
        """RFC 9000 §5.2.2: a server that takes no more connections answers
        with CONNECTION_REFUSED; the connection that says so is not kept."""
        self.stats.refused += 1
        conn = self._new_server_connection(dcid, self._fresh_cid(), None, False)
        try:
            conn.receive_datagram(data, now, peer_address)
            if conn._endpoint_ready():
                conn.data_to_send_with_addresses()  # the handshake it would have answered
                conn.close(app=False, error_code=CONNECTION_REFUSED)
                self._stateless.extend((d.data, peer_address)
                                       for d in conn.data_to_send_with_addresses())
        except _velk.ProtocolError:
            pass
        if self._on_forget is not None:
            self._on_forget(conn)
