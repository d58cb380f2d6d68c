// What a QuicEndpoint binds to a server connection before its first
// datagram, and the connection-ID, path and readiness calls it makes later.
#include "h3conn/h3conn.h"

namespace velk {

bool h3conn_accepts_endpoint_context(const H3Conn& c) {
    return !c.is_client && c.quic == nullptr && !c.endpoint.present;
}

void h3conn_set_endpoint_context(H3Conn& c, const H3EndpointContext& context) {
    c.endpoint = context;
    c.endpoint.present = true;
}

bool h3conn_endpoint_ready(const H3Conn& c) {
    return c.quic && quic_packet_opened(*c.quic);
}

Error h3conn_issue_connection_id(H3Conn& c, uint64_t sequence, ByteSpan connection_id,
                                 ByteSpan reset_token, uint64_t retire_prior_to) {
    Error e =
        quic_issue_connection_id(*c.quic, sequence, connection_id, reset_token, retire_prior_to);
    // NEW_CONNECTION_ID leaves with the next flush.
    if (ok(e)) c.flush_pending = true;
    return e;
}

Error h3conn_use_peer_connection_id(H3Conn& c, uint64_t sequence) {
    return quic_use_peer_connection_id(*c.quic, sequence);
}

Error h3conn_challenge_path(H3Conn& c, ByteSpan peer_address, ByteSpan data) {
    Error e = h3conn_flush(c);
    if (!ok(e)) return e;
    return quic_challenge_path(*c.quic, peer_address, data);
}

} // namespace velk
