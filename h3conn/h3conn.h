// An HTTP/3 connection: the QUIC transport (quic/connection.h) and the
// HTTP/3 layer on its streams (http3/engine.h), owned together by one
// record. Neither engine knows the other; this is where they meet.
//
// Theory of operation.
//
// - Creation. A client is complete at once (h3conn_client_create): the
//   transport writes the ClientHello into its first Initials and the layer
//   is made beside it. A server starts empty (h3conn_server_new): the caller
//   builds `server_config` and may bind an endpoint context (the connection
//   IDs a QuicEndpoint chose, h3conn_set_endpoint_context); the transport
//   and the layer are made together from the first datagram, which must be
//   a version-1 Initial (h3conn_receive), and kept only when one of its
//   packets opened: a datagram that authenticates nothing (a forged or
//   corrupted Initial) leaves no trace. Until then the server "awaits its
//   first datagram": reads give their "nothing yet" answers and calls that
//   need the layer are the caller's to refuse (h3conn_has_layer).
// - Receive. h3conn_receive and h3conn_handle_timeout run the transport,
//   then hand the layer every stream notice in the order noticed: a peer's
//   STOP_SENDING, the in-order bytes (taken from the transport as the layer
//   accepts them), a peer's reset. After each, the layer's actions go to the
//   transport (writes that open local streams, FIN, RESET_STREAM,
//   STOP_SENDING with the stream's input discarded, consumed bytes whose
//   credit the transport returns). A connection error of the layer closes
//   the transport with an application CONNECTION_CLOSE carrying the layer's
//   code and reason.
// - Send. The h3conn_send_* calls run the layer, carry its actions to the
//   transport and leave a flush pending: packets are built when the caller
//   next drains datagrams or reads the timer (h3conn_flush), so a response
//   written in several calls (head, body, end) leaves in as few packets as
//   its size allows. A datagram or timeout that made something sendable
//   (credit, MAX_STREAMS, requests queued during the handshake) leaves a
//   flush pending too.
// - Drain. h3conn_flush, then the transport's outgoing queue (read through
//   h3conn_transport), then h3conn_outgoing_clear.
// - Close, tickets, tokens, key updates: flush what the application sent
//   first, so it leaves before them.
// - Endpoint. The endpoint context binds a server connection to the
//   connection IDs and the validation state its QuicEndpoint chose before
//   the first datagram. Connection-ID issuance and retirement, path
//   challenges and the endpoint's view of the connection (its ready state,
//   the generation of its local IDs, its authenticated peer address) are
//   calls on this record as well (endpoint.cpp), so that the endpoint only
//   ever speaks to this component.
//
// Errors are kinds (common/error.h); nothing throws. Calls are serialised by
// the caller. Reads of the transport or the layer go through
// h3conn_transport / h3conn_layer (const); everything that changes them goes
// through the calls below.
#pragma once

#include "common/error.h"
#include "common/event.h"
#include "common/fields.h"
#include "common/span.h"
#include "http3/engine.h"
#include "quic/connection.h"
#include "quic_tls/credentials.h"
#include "quic_tls/tickets.h"
#include "quic_tls/transport_params.h"

#include <cstdint>

namespace velk {

// The connection IDs and validation state a QuicEndpoint chose for a server
// connection before its first datagram.
struct H3EndpointContext {
    bool present = false;
    TransportConnectionId server_connection_id; // 1..20 bytes
    // The client's first DCID when the endpoint answered it with a Retry
    // (8..20 bytes).
    bool has_original_destination_connection_id = false;
    TransportConnectionId original_destination_connection_id;
    bool address_validated = false;
};

struct H3Conn {
    bool is_client = false;
    // Server only: the TLS configuration (built by the caller into this
    // record before the first datagram and borrowed by the transport for its
    // whole life) and the endpoint context.
    bool has_server_config = false;
    ServerTlsConfig server_config;
    H3EndpointContext endpoint;
    // The transport (owned); null for a server before its first datagram.
    QuicConnection* quic = nullptr;
    // The HTTP/3 layer (owned); exists exactly when `quic` does.
    H3Layer* layer = nullptr;
    // Server only: the transport's handshake deadline, microseconds after
    // its first datagram (QuicServerConfig::handshake_timeout).
    uint64_t handshake_timeout = kDefaultHandshakeTimeout;
    // Server only: the caps of receive-window auto-tuning
    // (QuicServerConfig::window_caps).
    FlowWindowCaps window_caps;
    // The caller's clock (microseconds) of the last receive or timeout.
    uint64_t now = 0;
    // Something was queued on the streams and packets are not built yet.
    bool flush_pending = false;
    // Server only: the transport made from the first datagram keeps a qlog
    // event log (a client's config says so itself).
    bool qlog = false;
    // Server only: what only the handshake read of `server_config` is gone.
    bool server_config_released = false;
};

// ---- Lifetime (create.cpp) -----------------------------------------------------

// A server connection awaiting its configuration and first datagram; null
// when out of memory. The caller fills `server_config` (and sets
// `has_server_config`) before the first h3conn_receive.
H3Conn* h3conn_server_new();

// A client connection: transport (ClientHello queued; the clock starts with
// the first receive or timeout) and layer. *out receives it.
// Errors: quic_client_create's (ProtocolViolation, CryptoError),
// OutOfMemory.
Error h3conn_client_create(const QuicClientConfig& config, H3Conn** out);

// Releases the transport, the layer and the server configuration (keys and
// secrets wiped), and the record. Null is accepted.
void h3conn_free(H3Conn* c);

inline bool h3conn_has_transport(const H3Conn& c) {
    return c.quic != nullptr;
}
inline bool h3conn_has_layer(const H3Conn& c) {
    return c.layer != nullptr;
}
// A server that has not received its first datagram yet.
inline bool h3conn_awaiting_first_datagram(const H3Conn& c) {
    return !c.is_client && c.quic == nullptr;
}
// Read-only views; only while h3conn_has_transport.
inline const QuicConnection& h3conn_transport(const H3Conn& c) {
    return *c.quic;
}
inline const H3Layer& h3conn_layer(const H3Conn& c) {
    return *c.layer;
}
// Whether the layer failed with a connection error (the transport is then
// closed with its code and reason).
bool h3conn_failed(const H3Conn& c);

// ---- Endpoint (endpoint.cpp) -----------------------------------------------------

// Whether an endpoint context may still be bound: a server connection that
// has none and has not received its first datagram.
bool h3conn_accepts_endpoint_context(const H3Conn& c);

// Binds the context (checked by the caller: lengths as documented above).
// Only when h3conn_accepts_endpoint_context.
void h3conn_set_endpoint_context(H3Conn& c, const H3EndpointContext& context);

// Whether a packet of the peer has opened (for a server: its first Initial
// authenticated, which is also when its transport is kept).
bool h3conn_endpoint_ready(const H3Conn& c);

// Each needs the transport (h3conn_has_transport).
//
// Issues one of our connection IDs (quic_issue_connection_id) and leaves a
// flush pending for its NEW_CONNECTION_ID. Errors: quic_issue_connection_id's.
Error h3conn_issue_connection_id(H3Conn& c, uint64_t sequence, ByteSpan connection_id,
                                 ByteSpan reset_token, uint64_t retire_prior_to);
// Sends with the peer's connection ID `sequence` from now on. Errors:
// LocalProtocol (unknown or retired).
Error h3conn_use_peer_connection_id(H3Conn& c, uint64_t sequence);
// Flushes what the application sent, then sends PATH_CHALLENGE with `data`
// to `peer_address` (quic_challenge_path). Errors: quic_flush's,
// quic_challenge_path's.
Error h3conn_challenge_path(H3Conn& c, ByteSpan peer_address, ByteSpan data);

// ---- Receive and timers (receive.cpp) ------------------------------------------

// Whether processing the next datagram may read the process-wide store of
// issued tickets: a server whose transport does not exist yet or still waits
// for the ClientHello. The caller then guards the store for the call.
bool h3conn_reads_ticket_store(const H3Conn& c);

// One received datagram (borrowed for the call) at `now`, from
// `peer_address` (empty: none; compared byte for byte, never interpreted).
// A server without a transport makes it from this datagram, reading
// `tickets` (may be null: no ticket accepted) to accept a PSK, and keeps it
// only if a packet of the datagram opened; otherwise the datagram is dropped
// (Ok) and the server still awaits its first datagram. What the
// datagram delivered reaches the layer even when the transport then fails.
// Errors, before anything is processed: Dropped (a server's first datagram
// is not a long-header Initial), Malformed (its long header does not read,
// including a version other than 1), LocalProtocol (a server without
// configuration), Blocked (the layer's events must be drained first).
// Then: the transport's receive kinds (quic/connection.h), H3Error (a
// connection error of the layer; the transport is closed), OutOfMemory.
Error h3conn_receive(H3Conn& c, ByteSpan datagram, uint64_t now, ByteSpan peer_address,
                     IssuedTicketStore* tickets);

// A batch of datagrams from one peer address received in one buffer (a
// generic-receive-offload buffer): consecutive segments of `segment_size`
// bytes, the last possibly shorter; 0 or at least the buffer's length: one
// datagram. Each goes through h3conn_receive in order, except that only the
// first waits for a backlog of events to be drained (the rest of a batch,
// bounded by the buffer, is let in rather than lost). An empty buffer is one
// empty datagram. Stops at the first error, which it returns; *done counts
// the datagrams processed before it.
Error h3conn_receive_segments(H3Conn& c, ByteSpan buffer, uint64_t segment_size, uint64_t now,
                              ByteSpan peer_address, IssuedTicketStore* tickets, size_t* done);

// Runs the transport's timers at `now` (nothing before a server's first
// datagram), then delivers what they released. Errors: the transport's
// timeout kinds, H3Error, OutOfMemory.
Error h3conn_handle_timeout(H3Conn& c, uint64_t now);

// Builds the packets for what waits, when a flush is pending. Errors:
// quic_flush's (the transport is then closed, its CONNECTION_CLOSE queued),
// the sticky OutOfMemory.
Error h3conn_flush(H3Conn& c);

// The next deadline for h3conn_handle_timeout (same clock as `now`), after
// building what waits (timers count the packets in flight). *armed false:
// no timer (or a server awaiting its first datagram). Errors: OutOfMemory.
Error h3conn_next_timeout(H3Conn& c, uint64_t* deadline, bool* armed);

// Empties the transport's outgoing queue once the caller has read it.
void h3conn_outgoing_clear(H3Conn& c);
// For a caller that found nothing to send: gives back what an idle
// connection does not need (quic_release_idle, h3_layer_release_idle; once
// the handshake is confirmed, the parts of the server configuration only the
// handshake read).
void h3conn_release_idle(H3Conn& c);

// Empties the transport's qlog records (quic_qlog_pending) once the caller
// has written them. Nothing to do without a transport.
void h3conn_qlog_clear(H3Conn& c);

// The next event of the layer; when it has none, ConnectionClosed once the
// transport is closed, NeedData otherwise. The event's spans stay valid
// until the next call on the connection.
void h3conn_next_event(H3Conn& c, EngineEvent* ev);

// Whether the layer holds so many undelivered events that input must wait.
bool h3conn_events_backlogged(const H3Conn& c);

// ---- Messages and streams (send.cpp) --------------------------------------------
//
// Each needs the layer (h3conn_has_layer), runs the layer's call, carries
// its actions to the transport and leaves a flush pending. The result is
// the layer call's own when it failed, else that of carrying its actions.
// With h3conn_failed the connection has failed (H3Error; closed); otherwise
// a failure is a refused call and nothing was written: the layer's kinds
// (LocalProtocol, H3Error, StreamLimitError, ConflictingAuthority,
// InvalidField, ...), OutOfMemory.

// A request on a new bidirectional stream; *id receives its id.
Error h3conn_send_request(H3Conn& c, ByteSpan method, ByteSpan target, const HeaderField* fields,
                          size_t count, uint64_t* id);
Error h3conn_send_response(H3Conn& c, uint64_t id, uint32_t status, const HeaderField* fields,
                           size_t count, bool end_stream);
Error h3conn_send_informational(H3Conn& c, uint64_t id, uint32_t status, const HeaderField* fields,
                                size_t count);
// `data` is borrowed until the call returns.
Error h3conn_send_data(H3Conn& c, uint64_t id, ByteSpan data);
Error h3conn_end_message(H3Conn& c, uint64_t id, const HeaderField* trailers, size_t count);
Error h3conn_reset_stream(H3Conn& c, uint64_t id, uint64_t code);
// Errors besides the above: LocalProtocol (unknown stream, or more than its
// unconsumed DATA).
Error h3conn_consume_data(H3Conn& c, uint64_t id, uint64_t length);
// Opens the control stream with SETTINGS now, if not open yet.
Error h3conn_open_control_stream(H3Conn& c);
Error h3conn_send_goaway(H3Conn& c, uint64_t id);

// ---- Connection-level sends (send.cpp) -----------------------------------------
//
// Each needs the transport and flushes what the application sent first.

// CONNECTION_CLOSE (quic_close). Errors: quic_close's, OutOfMemory.
Error h3conn_close(H3Conn& c, bool application, uint64_t error_code, ByteSpan reason);

// A NewSessionTicket from a confirmed server; `psk` receives the ticket's
// PSK for the caller's issued-ticket store. Errors: LocalProtocol (a client,
// fields refused by ticket_to_send_check, or the handshake not confirmed),
// OutOfMemory, the transport's kinds.
Error h3conn_send_session_ticket(H3Conn& c, const TicketToSend& ticket, uint8_t psk[32]);

// NEW_TOKEN from a confirmed server. Errors: LocalProtocol (a client, an
// empty token, or the handshake not confirmed), OutOfMemory, the
// transport's kinds.
Error h3conn_send_new_token(H3Conn& c, ByteSpan token);

// A 1-RTT key update. Errors: LocalProtocol (not confirmed, closed, or the
// previous update unacknowledged), OutOfMemory.
Error h3conn_request_key_update(H3Conn& c);

} // namespace velk
