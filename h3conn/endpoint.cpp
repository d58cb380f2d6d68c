// What a QuicEndpoint binds to a server connection before its first
// datagram.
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

} // namespace velk
