// Making and releasing the HTTP/3 connection record.
#include "h3conn/create.h"

#include "h3conn/h3conn.h"

#include <new>

namespace velk {

bool h3conn_create_layer(H3Conn& c) {
    H3LayerConfig config;
    config.is_client = c.is_client;
    c.layer = h3_layer_create(config);
    return c.layer != nullptr;
}

H3Conn* h3conn_server_new() {
    return new (std::nothrow) H3Conn();
}

Error h3conn_client_create(const QuicClientConfig& config, H3Conn** out) {
    *out = nullptr;
    H3Conn* c = new (std::nothrow) H3Conn();
    if (!c) return Error::OutOfMemory;
    c->is_client = true;
    // The caller's clock starts with its first receive or timeout.
    Error e = quic_client_create(config, 0, &c->quic);
    if (ok(e) && !h3conn_create_layer(*c)) e = Error::OutOfMemory;
    if (!ok(e)) {
        h3conn_free(c);
        return e;
    }
    *out = c;
    return Error::Ok;
}

void h3conn_free(H3Conn* c) {
    if (!c) return;
    h3_layer_free(c->layer);
    quic_connection_free(c->quic); // borrows server_config: freed first
    server_tls_config_free(c->server_config);
    delete c;
}

bool h3conn_failed(const H3Conn& c) {
    return c.layer && h3_failed(*c.layer);
}

} // namespace velk
