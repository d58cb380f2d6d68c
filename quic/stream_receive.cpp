// The stream-related frames a peer sends (RFC 9000 §19.4-§19.14): each is
// checked against the stream's identity, the limits we announced and the
// stream's state, then applied. A frame naming a retired stream is ignored.
#include "quic/connection_ops.h"
#include "quic/stream_table.h"
#include "quic/streams.h"

namespace velk {

namespace {

// What a frame says about a stream: about the peer's sending (STREAM,
// RESET_STREAM, STREAM_DATA_BLOCKED) or about ours (MAX_STREAM_DATA,
// STOP_SENDING).
enum class About : uint8_t { PeerSending, OurSending };

// Finds the stream a frame names, opening a peer stream on first sight.
// *out is null with Ok when the stream was retired: the frame is ignored.
// Errors: StreamStateError (a direction the stream does not have; a local
// stream never opened), StreamLimitError (a peer stream beyond the limit we
// announced, RFC 9000 §4.6), OutOfMemory.
Error stream_for_frame(QuicConnection& c, uint64_t id, About about, QuicStream** out) {
    *out = nullptr;
    QuicStreams& s = c.streams;
    const QuicStreamKind kind = quic_stream_kind(s.server, id);
    // RFC 9000 §19.4, §19.5, §19.8, §19.10, §19.13: a frame for a direction
    // the stream does not have.
    if (about == About::PeerSending && kind == kOwnUni) return Error::StreamStateError;
    if (about == About::OurSending && kind == kPeerUni) return Error::StreamStateError;
    QuicStream* st = stream_find(s, id);
    if (st) {
        *out = st;
        return Error::Ok;
    }
    if (stream_is_retired(s, id)) return Error::Ok;
    // A local stream without a record was never opened.
    if (kind == kOwnBidi || kind == kOwnUni) return Error::StreamStateError;
    if ((id >> 2) >= s.local_limit[quic_stream_dir(id)]) return Error::StreamLimitError;
    st = stream_create(c, id);
    if (!st) return Error::OutOfMemory;
    *out = st;
    return Error::Ok;
}

// Bytes up to `end` received on the stream: new bytes beyond its highest
// offset must fit its limit and the connection's (RFC 9000 §4.1).
Error credit_check(const QuicStreams& s, const QuicRecvSide& in, uint64_t end) {
    const uint64_t fresh = end > in.highest ? end - in.highest : 0;
    return end > in.limit || fresh > s.max_data - s.received ? Error::FlowControlError : Error::Ok;
}

void credit_take(QuicStreams& s, QuicRecvSide& in, uint64_t end) {
    if (end <= in.highest) return;
    s.received += end - in.highest;
    in.highest = end;
}

Error on_stream(QuicConnection& c, const Frame& f) {
    QuicStreams& s = c.streams;
    QuicStream* st;
    Error e = stream_for_frame(c, f.stream_id, About::PeerSending, &st);
    if (ok(e) && !st) // retired: everything it carries was received before
        c.stats.stream_bytes_received_twice =
            sat_add(c.stats.stream_bytes_received_twice, f.data.len);
    if (!ok(e) || !st) return e;
    QuicRecvSide& in = st->in;
    const uint64_t end = f.offset + f.data.len; // below 2^62: the decoder checks
    e = credit_check(s, in, end);
    if (!ok(e)) return e;
    // RFC 9000 §4.5: nothing beyond a known final size, no second final
    // size, and no final size below bytes already received.
    if (in.final_known && (end > in.final_size || (f.fin && end != in.final_size)))
        return Error::FinalSizeError;
    if (f.fin && end < in.highest) return Error::FinalSizeError;
    // Auto-tuning measures a window's first update from its first byte.
    if (!in.window_clock.updated) in.window_clock = FlowWindowClock{true, c.now, in.consumed};
    if (!s.window_clock.updated) s.window_clock = FlowWindowClock{true, c.now, s.consumed};
    credit_take(s, in, end);
    const bool fin_new = f.fin && !in.final_known;
    if (f.fin) {
        in.final_known = true;
        in.final_size = end;
    }
    if (in.finished) return Error::Ok; // reset: everything to the final size is credited
    if (in.discarded) {
        // Nobody reads it: credited as it arrives (RFC 9000 §4.5 in spirit).
        e = stream_credit(s, st, in.highest - in.consumed);
        return ok(e) ? stream_settle(c, st) : e;
    }
    bool advanced = false;
    const uint64_t distinct = in.buf.contiguous + in.buf.held;
    e = reorder_add(in.buf, f.offset, f.data, &advanced);
    if (!ok(e)) return e;
    const uint64_t fresh = in.buf.contiguous + in.buf.held - distinct;
    c.stats.stream_bytes_received_twice =
        sat_add(c.stats.stream_bytes_received_twice, f.data.len - fresh);
    const bool at_end = in.final_known && in.buf.contiguous == in.final_size;
    if (advanced || (fin_new && at_end)) return stream_notice(s, st, NoticeKind::Readable, 0);
    return Error::Ok;
}

Error on_reset_stream(QuicConnection& c, const Frame& f) {
    QuicStreams& s = c.streams;
    QuicStream* st;
    Error e = stream_for_frame(c, f.stream_id, About::PeerSending, &st);
    if (!ok(e) || !st) return e;
    QuicRecvSide& in = st->in;
    const uint64_t final_size = f.value;
    // RFC 9000 §4.5: the final size may not change nor fall below what arrived.
    if ((in.final_known && final_size != in.final_size) || final_size < in.highest)
        return Error::FinalSizeError;
    e = credit_check(s, in, final_size);
    if (!ok(e)) return e;
    credit_take(s, in, final_size);
    in.final_known = true;
    in.final_size = final_size;
    if (in.reset || in.finished) return Error::Ok;
    in.reset = true;
    if (!in.discarded) {
        e = stream_notice(s, st, NoticeKind::Reset, f.error_code);
        if (!ok(e)) return e;
    }
    // RFC 9000 §4.5: bytes up to the final size that nobody will read are
    // credited to the connection at once.
    e = stream_recv_finish(s, st);
    return ok(e) ? stream_settle(c, st) : e;
}

Error on_stop_sending(QuicConnection& c, const Frame& f) {
    QuicStreams& s = c.streams;
    const uint64_t id = f.stream_id;
    const QuicStreamKind kind = quic_stream_kind(s.server, id);
    // RFC 9000 §19.5: the peer's unidirectional streams only send to us.
    if (kind == kPeerUni) return Error::StreamStateError;
    // Only request streams (client-initiated bidirectional) are stopped; our
    // own unidirectional streams carry the connection's control and QPACK
    // state and are never reset on request.
    if (quic_stream_is_uni(id) || quic_stream_is_server_initiated(id)) return Error::Ok;
    QuicStream* st;
    Error e = stream_for_frame(c, id, About::OurSending, &st);
    if (!ok(e) || !st) return e;
    if (!st->stop_received) {
        if (s.peer_stop_count >= kMaxPeerStopStreams)
            return streams_limit_close(c, "peer reset stream limit");
        s.peer_stop_count++;
        st->stop_received = true;
    }
    QuicSendSide& out = st->out;
    if (out.reset || out.finished) return Error::Ok;
    // RFC 9000 §3.5: answered with RESET_STREAM carrying the same code.
    e = stream_send_reset(s, st, f.error_code);
    if (ok(e)) e = stream_notice(s, st, NoticeKind::StopSending, f.error_code);
    return e;
}

Error on_max_stream_data(QuicConnection& c, const Frame& f) {
    QuicStream* st;
    Error e = stream_for_frame(c, f.stream_id, About::OurSending, &st);
    if (!ok(e) || !st) return e;
    QuicSendSide& out = st->out;
    if (f.value > out.limit) {
        out.limit = f.value;
        if (out.blocked_at < f.value) out.blocked_pending = false;
    }
    return Error::Ok;
}

Error on_stream_data_blocked(QuicConnection& c, const Frame& f) {
    QuicStreams& s = c.streams;
    QuicStream* st;
    Error e = stream_for_frame(c, f.stream_id, About::PeerSending, &st);
    if (!ok(e) || !st) return e;
    QuicRecvSide& in = st->in;
    if (!in.peer_blocked_seen) {
        if (s.peer_blocked_count >= kMaxPeerBlockedStreams)
            return streams_limit_close(c, "peer stream blocked limit");
        s.peer_blocked_count++;
        in.peer_blocked_seen = true;
    }
    if (f.value > in.peer_blocked) in.peer_blocked = f.value;
    // Blocked below the limit we announced: our MAX_STREAM_DATA was lost.
    if (f.value < in.limit && !in.final_known && !in.finished && !in.max_queued) {
        e = id_list_push(s.max_stream_data, st->id);
        if (ok(e)) in.max_queued = true;
    }
    return e;
}

} // namespace

Error stream_frame_receive(QuicConnection& c, const Frame& f) {
    QuicStreams& s = c.streams;
    switch (f.kind) {
    case FrameKind::Stream:
        return on_stream(c, f);
    case FrameKind::ResetStream:
        return on_reset_stream(c, f);
    case FrameKind::StopSending:
        return on_stop_sending(c, f);
    case FrameKind::MaxStreamData:
        return on_max_stream_data(c, f);
    case FrameKind::StreamDataBlocked:
        return on_stream_data_blocked(c, f);
    case FrameKind::MaxData:
        if (f.value > s.peer_max_data) {
            s.peer_max_data = f.value;
            if (s.data_blocked_at < f.value) s.data_blocked_pending = false;
        }
        return Error::Ok;
    case FrameKind::DataBlocked:
        // Blocked below the limit we announced: our MAX_DATA was lost.
        if (f.value < s.max_data) s.max_data_pending = true;
        return Error::Ok;
    case FrameKind::MaxStreams: {
        // RFC 9000 §19.11: a count above 2^60 cannot be encoded as a stream ID.
        if (f.value > kMaxStreamCount) return Error::ProtocolViolation;
        const int d = f.bidi ? 0 : 1;
        if (f.value > s.peer_limit[d]) {
            s.peer_limit[d] = f.value;
            if (s.streams_blocked_at[d] < f.value) s.streams_blocked_pending[d] = false;
        }
        return Error::Ok;
    }
    case FrameKind::StreamsBlocked: {
        // RFC 9000 §19.14.
        if (f.value > kMaxStreamCount) return Error::StreamLimitError;
        const int d = f.bidi ? 0 : 1;
        // Blocked below the limit we announced: our MAX_STREAMS was lost.
        if (f.value < s.local_limit[d]) s.max_streams_pending[d] = true;
        return Error::Ok;
    }
    default:
        return Error::ProtocolViolation;
    }
}

} // namespace velk
