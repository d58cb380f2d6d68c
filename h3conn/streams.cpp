// Stream notices to the HTTP/3 layer, its actions to the transport.
#include "h3conn/streams.h"

#include "http3/frames.h"
#include "quic/streams.h"

#include <cstring>

namespace velk {

namespace {

constexpr char kWriteRefused[] = "the transport refused a stream write";

// Closes the transport for a connection error of the layer.
Error close_for_layer(H3Layer& l, QuicConnection& q) {
    const char* reason = h3_error_reason(l);
    if (!quic_is_closed(q))
        (void)quic_close(q, true, h3_error_code(l), ByteSpan(reason, std::strlen(reason)));
    return l.error;
}

// One action applied. A stream whose direction the transport has already
// ended (the peer's STOP_SENDING reset it, or its input is over) needs
// nothing more: StreamStateError there is not a failure.
Error apply_one(QuicConnection& q, const H3Action& a) {
    switch (a.kind) {
    case H3ActionKind::Write:
        return quic_stream_write(q, a.stream_id, a.bytes, false);
    case H3ActionKind::Fin:
        return quic_stream_write(q, a.stream_id, ByteSpan(), true);
    case H3ActionKind::Reset:
        return quic_stream_reset(q, a.stream_id, a.value);
    case H3ActionKind::StopSending: {
        Error e = quic_stream_stop_sending(q, a.stream_id, a.value);
        quic_stream_discard_input(q, a.stream_id);
        return e;
    }
    case H3ActionKind::Consume:
        quic_stream_consume(q, a.stream_id, a.value);
        return Error::Ok;
    }
    return Error::Ok;
}

} // namespace

void h3conn_sync(H3Layer& l, const QuicConnection& q) {
    if (!l.is_client) return;
    // Until the peer's transport parameters arrive its limit is unknown:
    // requests queue, and the transport sends them as the limit admits.
    const bool known = quic_peer_transport_parameters(q) != nullptr;
    h3_set_peer_bidi_limit(l, known ? quic_peer_stream_limit(q, false) : UINT64_MAX);
}

Error h3conn_apply(H3Layer& l, QuicConnection& q) {
    const H3Action* actions = nullptr;
    size_t count = 0;
    Error taken = h3_take_actions(l, &actions, &count);
    Error result = Error::Ok;
    for (size_t i = 0; i < count; i++) {
        Error e = apply_one(q, actions[i]);
        if (ok(e) || e == Error::StreamStateError) continue;
        if (e == Error::OutOfMemory) {
            result = e;
            break;
        }
        // Our own streams beyond what the peer allows, or past 2^62 bytes:
        // the connection cannot go on.
        result = h3_connection_error(l, kH3InternalError, kWriteRefused);
        break;
    }
    h3_actions_done(l);
    h3conn_sync(l, q);
    if (!ok(taken)) return close_for_layer(l, q);
    if (result == Error::OutOfMemory) return result;
    if (!ok(result) || h3_failed(l)) return close_for_layer(l, q);
    return Error::Ok;
}

Error h3conn_after_call(H3Layer& l, QuicConnection& q) {
    if (h3_failed(l)) {
        h3_actions_done(l);
        return close_for_layer(l, q);
    }
    return h3conn_apply(l, q);
}

Error h3conn_deliver(H3Layer& l, QuicConnection& q) {
    if (h3_failed(l)) return l.error;
    QuicStreamNotice n;
    while (quic_stream_next_notice(q, &n)) {
        Error e = Error::Ok;
        if (n.stop_sending) e = h3_stream_stop_sending(l, n.stream_id, n.stop_code);
        if (ok(e) && n.readable) {
            ByteSpan bytes;
            bool fin = false;
            quic_stream_peek(q, n.stream_id, &bytes, &fin);
            if (bytes.len || fin) {
                e = h3_stream_data(l, n.stream_id, bytes, fin);
                // The layer keeps nothing it was not given: what it refused
                // (a stream it does not read) stays with the transport.
                if (ok(e)) quic_stream_take(q, n.stream_id, bytes.len);
            }
        }
        if (ok(e) && n.reset) e = h3_stream_reset(l, n.stream_id, n.reset_code);
        // StreamStateError: a stream the layer never reads (nothing changed
        // there); its input is dropped and credited.
        if (e == Error::StreamStateError) {
            quic_stream_discard_input(q, n.stream_id);
            e = Error::Ok;
        }
        if (!ok(e) && !h3_failed(l)) return e;
        Error applied = h3conn_apply(l, q);
        if (!ok(applied)) return applied;
        if (h3_failed(l)) return close_for_layer(l, q);
    }
    return Error::Ok;
}

} // namespace velk
