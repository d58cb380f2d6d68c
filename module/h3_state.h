// The HTTP/3 storage of a connection object: what the constructor built from
// its options, kept until the QUIC transport engine is created from it.
//
// Client: the TLS client handshake is started by the constructor (the
// ClientHello is already queued at Initial, and the 0-RTT send secret when
// early data was requested); `client` holds it with the transport inputs that
// are not part of TLS (connection ID, validation token). The transport engine
// takes `client` over when it is created.
//
// Server: `server_config` (certificate chain, signing key, transport
// parameter bytes, ALPN, accepted PSK, random and X25519 seed) and the
// endpoint context. The transport engine is created from them on the first
// datagram, which must be a version-1 Initial.
//
// Until the transport engine exists, `h3_has_transport` is false: the
// read-only methods give their "nothing yet" answers on a server, the
// engine-driven ones raise LocalProtocolError "no datagram received yet".
//
// Wiring the transport engine in:
// - add its pointer (with the HTTP/3 layer) to H3State, make
//   h3_has_transport test it, and free it in h3_state_free;
// - create it for a client at the end of build_client (h3_options.cpp),
//   taking `client` over, and for a server in h3_receive_datagram once
//   check_first_datagram passed (from server_config and endpoint), holding
//   the connection's and the module object's critical sections together
//   while the handshake may read the issued-ticket store;
// - replace each `unavailable(...)` in h3_connection.cpp (and h3_next_event)
//   by the engine call; the surface checks before it stay as they are;
// - map transport error kinds with raise_quic_error (errors.h) and build the
//   velk.results records with the builders of h3_records.h.
#pragma once

#include "common/buffer.h"
#include "quic_tls/client_handshake.h"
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

// What a client connection starts from.
struct H3ClientStart {
    // Started: ClientHello queued at Initial; remembered transport
    // parameters applied when given (tls.has_remembered). Its local
    // parameters (tls.local_parameters) are the client's transport limits.
    ClientHandshake tls;
    // Source connection ID and the DCID of the first Initial packets (and so
    // the input of the Initial secrets).
    TransportConnectionId connection_id;
    // A NEW_TOKEN token for the token field of every Initial; empty: none.
    ByteBuffer validation_token;
};

struct H3State {
    bool is_client = false;
    // Server only.
    bool has_server_config = false;
    ServerTlsConfig server_config;
    H3EndpointContext endpoint;
    // Client only; owned (freed with client_handshake_free).
    H3ClientStart* client = nullptr;
    // The caller's clock (microseconds) of the last receive_datagram or
    // handle_timeout.
    uint64_t now = 0;
};

// Whether the QUIC transport engine (with the HTTP/3 layer) exists. Nothing
// creates it yet: the receive pipeline and send path are not part of this
// build.
inline bool h3_has_transport(const H3State&) {
    return false;
}

// A new empty state; null when out of memory.
H3State* h3_state_new(bool is_client);

// Releases everything the state owns, wiping keys and secrets, and the state
// itself. Null is accepted.
void h3_state_free(H3State* s);

} // namespace velk
