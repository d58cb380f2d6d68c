// Messages, streams and connection-level sends: the layer's calls with their
// actions carried to the transport, and the transport's own sends.
#include "h3conn/h3conn.h"
#include "h3conn/streams.h"

namespace velk {

namespace {

// The end of every call on the layer: its actions reach the transport, and
// packets are built for them at the next drain.
Error finish(H3Conn& c, Error result) {
    Error applied = h3conn_after_call(*c.layer, *c.quic);
    c.flush_pending = true;
    return ok(result) ? applied : result;
}

// What the application sent goes out before a connection-level frame.
Error flush_first(H3Conn& c) {
    return h3conn_flush(c) == Error::OutOfMemory ? Error::OutOfMemory : Error::Ok;
}

} // namespace

Error h3conn_send_request(H3Conn& c, ByteSpan method, ByteSpan target, const HeaderField* fields,
                          size_t count, uint64_t* id) {
    h3conn_sync(*c.layer, *c.quic);
    return finish(c, h3_send_request(*c.layer, method, target, fields, count, id));
}

Error h3conn_send_response(H3Conn& c, uint64_t id, uint32_t status, const HeaderField* fields,
                           size_t count, bool end_stream) {
    return finish(c, h3_send_response(*c.layer, id, status, fields, count, end_stream));
}

Error h3conn_send_informational(H3Conn& c, uint64_t id, uint32_t status, const HeaderField* fields,
                                size_t count) {
    return finish(c, h3_send_informational(*c.layer, id, status, fields, count));
}

Error h3conn_send_data(H3Conn& c, uint64_t id, ByteSpan data) {
    // The payload is borrowed by the layer's Write action until the actions
    // are applied, which finish does.
    return finish(c, h3_send_data(*c.layer, id, data));
}

Error h3conn_end_message(H3Conn& c, uint64_t id, const HeaderField* trailers, size_t count) {
    return finish(c, h3_end_message(*c.layer, id, trailers, count));
}

Error h3conn_reset_stream(H3Conn& c, uint64_t id, uint64_t code) {
    return finish(c, h3_reset_stream(*c.layer, id, code));
}

Error h3conn_consume_data(H3Conn& c, uint64_t id, uint64_t length) {
    return finish(c, h3_consume_data(*c.layer, id, length));
}

Error h3conn_open_control_stream(H3Conn& c) {
    return finish(c, h3_ensure_control_stream(*c.layer));
}

Error h3conn_send_goaway(H3Conn& c, uint64_t id) {
    return finish(c, h3_send_goaway(*c.layer, id));
}

Error h3conn_close(H3Conn& c, bool application, uint64_t error_code, ByteSpan reason) {
    Error e = flush_first(c);
    if (!ok(e)) return e;
    return quic_close(*c.quic, application, error_code, reason);
}

Error h3conn_send_session_ticket(H3Conn& c, const TicketToSend& ticket, uint8_t psk[32]) {
    if (c.is_client || !ok(ticket_to_send_check(ticket))) return Error::LocalProtocol;
    Error e = flush_first(c);
    if (!ok(e)) return e;
    return quic_send_session_ticket(*c.quic, ticket, psk);
}

Error h3conn_send_new_token(H3Conn& c, ByteSpan token) {
    if (c.is_client || token.empty()) return Error::LocalProtocol;
    Error e = flush_first(c);
    if (!ok(e)) return e;
    return quic_send_new_token(*c.quic, token);
}

Error h3conn_request_key_update(H3Conn& c) {
    Error e = flush_first(c);
    if (!ok(e)) return e;
    return quic_request_key_update(*c.quic);
}

} // namespace velk
