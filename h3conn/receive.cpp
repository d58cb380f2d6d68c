// Datagrams and timers in, stream notices to the layer, events out.
#include "h3conn/create.h"
#include "h3conn/h3conn.h"
#include "h3conn/streams.h"

#include "quic/header.h"

namespace velk {

namespace {

// What a server without a transport requires of its first datagram: a
// version-1 long-header Initial.
Error check_first_datagram(ByteSpan d) {
    if (d.empty() || d[0] < 0x80) return Error::Dropped;
    LongHeader h;
    if (!ok(long_header_read(d, &h))) return Error::Malformed;
    if (h.type != LongPacketType::Initial) return Error::Dropped;
    return Error::Ok;
}

// Makes the server's transport and layer from its first datagram.
Error create_server(H3Conn& c, ByteSpan first, uint64_t now, IssuedTicketStore* tickets) {
    Error e = check_first_datagram(first);
    if (!ok(e)) return e;
    if (!c.has_server_config) return Error::LocalProtocol;
    QuicServerConfig config;
    config.tls = &c.server_config;
    config.tickets = tickets;
    config.handshake_timeout = c.handshake_timeout;
    config.window_caps = c.window_caps;
    config.qlog = c.qlog;
    if (c.endpoint.present) {
        config.server_connection_id = c.endpoint.server_connection_id.span();
        if (c.endpoint.has_original_destination_connection_id)
            config.original_destination_connection_id =
                c.endpoint.original_destination_connection_id.span();
        config.address_validated = c.endpoint.address_validated;
    }
    e = quic_server_create(config, first, now, &c.quic);
    if (!ok(e)) return e;
    if (!h3conn_create_layer(c)) {
        quic_connection_free(c.quic);
        c.quic = nullptr;
        return Error::OutOfMemory;
    }
    return Error::Ok;
}

// RFC 9114 §6.2.1: each side opens its control stream and sends SETTINGS at
// the beginning of the connection, a server in its first 1-RTT flight, so
// the peer learns its limits before it needs them. Done once the peer's
// transport parameters (its stream limits) are known.
Error open_control_stream(H3Conn& c) {
    if (c.layer->control_opened || h3_failed(*c.layer) || quic_is_closed(*c.quic) ||
        !quic_peer_transport_parameters(*c.quic))
        return Error::Ok;
    Error e = h3_ensure_control_stream(*c.layer);
    Error applied = h3conn_after_call(*c.layer, *c.quic);
    return ok(e) ? applied : e;
}

// What the transport noticed goes to the layer.
Error deliver(H3Conn& c) {
    if (!c.layer) return Error::Ok;
    Error e = h3conn_deliver(*c.layer, *c.quic);
    return ok(e) ? open_control_stream(c) : e;
}

// A server made from a datagram none of whose packets opened holds nothing
// of its peer (RFC 9000 §12.2, §17.2.2: such packets are discarded): the
// transport and the layer go again, and the server awaits its first
// datagram as before, so a forged or corrupted Initial cannot take the
// connection from the real client.
void forget_unopened(H3Conn& c) {
    h3_layer_free(c.layer);
    c.layer = nullptr;
    quic_connection_free(c.quic);
    c.quic = nullptr;
    c.flush_pending = false;
}

} // namespace

bool h3conn_reads_ticket_store(const H3Conn& c) {
    return !c.is_client && (!c.quic || quic_awaits_client_hello(*c.quic));
}

bool h3conn_events_backlogged(const H3Conn& c) {
    return c.layer && !h3_input_allowed(*c.layer);
}

namespace {

// h3conn_receive; `check_backlog` false lets the rest of a batch in whose
// first datagram passed the check.
Error receive_one(H3Conn& c, ByteSpan datagram, uint64_t now, ByteSpan peer_address,
                  IssuedTicketStore* tickets, bool check_backlog) {
    const bool first = c.quic == nullptr;
    if (first) {
        Error e = create_server(c, datagram, now, tickets);
        if (!ok(e)) return e;
    } else if (check_backlog && h3conn_events_backlogged(c)) {
        return Error::Blocked;
    }
    c.now = now;
    Error e = quic_receive_datagram(*c.quic, datagram, now, peer_address);
    if (first && !quic_packet_opened(*c.quic)) {
        forget_unopened(c);
        return e;
    }
    // What the datagram delivered before a failure still reaches the layer.
    Error delivered = deliver(c);
    if (!ok(e)) return e;
    // What the datagram made sendable leaves with the next drain: credit the
    // peer returned (MAX_DATA, MAX_STREAM_DATA) for data waiting on it,
    // MAX_STREAMS for streams its acknowledgements retired, requests queued
    // while the handshake ran. Waiting for the application's next send could
    // wait forever.
    if (ok(delivered)) c.flush_pending = true;
    return delivered;
}

} // namespace

Error h3conn_receive(H3Conn& c, ByteSpan datagram, uint64_t now, ByteSpan peer_address,
                     IssuedTicketStore* tickets) {
    return receive_one(c, datagram, now, peer_address, tickets, true);
}

Error h3conn_receive_segments(H3Conn& c, ByteSpan buffer, uint64_t segment_size, uint64_t now,
                              ByteSpan peer_address, IssuedTicketStore* tickets, size_t* done) {
    *done = 0;
    const uint64_t seg = segment_size == 0 || segment_size > buffer.len ? buffer.len : segment_size;
    uint64_t at = 0;
    do {
        const uint64_t len = buffer.len - at < seg ? buffer.len - at : seg;
        Error e = receive_one(c, buffer.sub(size_t(at), size_t(len)), now, peer_address, tickets,
                              *done == 0);
        if (!ok(e)) return e;
        ++*done;
        at += len;
    } while (at < buffer.len);
    return Error::Ok;
}

Error h3conn_handle_timeout(H3Conn& c, uint64_t now) {
    if (!c.quic) return Error::Ok;
    c.now = now;
    c.flush_pending = false; // the timeout's own flush builds what waits
    Error e = quic_handle_timeout(*c.quic, now);
    if (!ok(e)) return e;
    return deliver(c);
}

Error h3conn_flush(H3Conn& c) {
    if (!c.quic || !c.flush_pending) return Error::Ok;
    c.flush_pending = false;
    return quic_flush(*c.quic);
}

Error h3conn_next_timeout(H3Conn& c, uint64_t* deadline, bool* armed) {
    *armed = false;
    if (!c.quic) return Error::Ok;
    if (h3conn_flush(c) == Error::OutOfMemory) return Error::OutOfMemory;
    *armed = quic_next_timeout(*c.quic, deadline);
    return Error::Ok;
}

void h3conn_outgoing_clear(H3Conn& c) {
    if (c.quic) quic_outgoing_clear(*c.quic);
}

void h3conn_release_idle(H3Conn& c) {
    if (!c.quic) return;
    quic_release_idle(*c.quic);
    if (c.layer) h3_layer_release_idle(*c.layer);
    if (!c.is_client && !c.server_config_released && quic_handshake_confirmed(*c.quic)) {
        server_tls_config_release_handshake(c.server_config);
        c.server_config_released = true;
    }
}

void h3conn_qlog_clear(H3Conn& c) {
    if (c.quic) quic_qlog_clear(*c.quic);
}

void h3conn_next_event(H3Conn& c, EngineEvent* ev) {
    if (c.layer) {
        (void)h3_next_event(*c.layer, ev);
        if (ev->kind != EventKind::NeedData) return;
    } else {
        *ev = EngineEvent();
    }
    if (c.quic && quic_is_closed(*c.quic)) ev->kind = EventKind::ConnectionClosed;
}

} // namespace velk
