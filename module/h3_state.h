// The HTTP/3 storage of a connection object: the QUIC transport engine and,
// for a server until its first datagram, what the engine is made from.
//
// Client: the constructor creates the transport engine (its TLS handshake
// started, the ClientHello queued in the first Initial datagrams).
//
// Server: `server_config` (certificate chain, signing key, transport
// parameter bytes, ALPN, accepted PSK, random and X25519 seed) and the
// endpoint context. The engine is created from them on the first datagram,
// which must be a version-1 Initial, and borrows `server_config` for its
// whole life.
//
// Until the engine exists, `h3_has_transport` is false: the read-only
// methods give their "nothing yet" answers on a server, the engine-driven
// ones raise LocalProtocolError "no datagram received yet". The HTTP/3 layer
// is created with the transport engine and lives on its streams
// (http3/session.h).
#pragma once

#include "common/buffer.h"
#include "http3/engine.h"
#include "quic/connection.h"
#include "quic_tls/credentials.h"
#include "quic_tls/transport_params.h"

#include <cstdint>

namespace velk {

// The connection IDs a QuicEndpoint chose for a server connection before its
// first datagram (`_set_endpoint_context`).
struct H3EndpointContext {
    bool present = false;
    TransportConnectionId server_connection_id; // 1..20 bytes
    // The client's first DCID when the endpoint answered it with a Retry
    // (8..20 bytes).
    bool has_original_destination_connection_id = false;
    TransportConnectionId original_destination_connection_id;
    bool address_validated = false;
};

struct H3State {
    bool is_client = false;
    // Server only.
    bool has_server_config = false;
    ServerTlsConfig server_config;
    H3EndpointContext endpoint;
    // The transport engine (owned); null for a server before its first
    // datagram.
    QuicConnection* quic = nullptr;
    // The HTTP/3 layer (owned); exists exactly when `quic` does.
    H3Layer* layer = nullptr;
    // The caller's clock (microseconds) of the last receive_datagram or
    // handle_timeout.
    uint64_t now = 0;
    // Something was queued on the streams (a send, a datagram's effects)
    // and packets have not been built for it yet. Packets are built when
    // the application next asks for datagrams or timers (h3_state_flush), so
    // that a response written in several calls (head, body, end) leaves in
    // as few packets as its size allows.
    bool flush_pending = false;
};

// Whether the QUIC transport engine exists.
inline bool h3_has_transport(const H3State& s) {
    return s.quic != nullptr;
}

// A new empty state; null when out of memory.
H3State* h3_state_new(bool is_client);

// Creates the HTTP/3 layer for the state's role; false when out of memory.
bool h3_state_create_layer(H3State& s);

// Builds the packets for what waits (quic_flush) when a flush is pending.
// Errors: quic_flush's (the transport is then closed, its CONNECTION_CLOSE
// queued), the sticky OutOfMemory.
Error h3_state_flush(H3State& s);

// Releases everything the state owns, wiping keys and secrets, and the state
// itself. Null is accepted.
void h3_state_free(H3State* s);

} // namespace velk
