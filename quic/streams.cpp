// The stream layer's calls (streams.h): notices, reading and crediting,
// writing, resets, STOP_SENDING, state.
#include "quic/streams.h"

#include "common/varint.h"
#include "quic/connection_ops.h"
#include "quic/stream_table.h"

#include <cstring>

namespace velk {

namespace {

// A receive side the application may still read from.
QuicStream* readable_stream(const QuicConnection& c, uint64_t id) {
    QuicStream* st = stream_find(c.streams, id);
    // A finished or discarded side looks the same to callers as an unknown stream.
    if (!st || !st->can_recv || st->in.finished || st->in.discarded) return nullptr;
    return st;
}

// For the calls that report nothing: a failure closes the connection.
void settle_or_fail(QuicConnection& c, QuicStream* st, Error e) {
    // An earlier error skips settling. Settling may free the record, so callers do not touch `st`
    // after this.
    if (ok(e)) e = stream_settle(c, st);
    if (!ok(e)) connection_fail(c, e);
}

} // namespace

void streams_on_peer_parameters(QuicConnection& c, const TransportParameterSet& p,
                                bool remembered) {
    QuicStreams& s = c.streams;
    // RFC 9000 §7.4.1: remembered limits hold for 0-RTT; when the server
    // rejects it, its new limits replace them.
    const bool replace =
        !remembered && s.peer_limits_remembered && c.client_hs && !c.client_hs->early_data_accepted;
    // If 10 streams were remembered and the server now allows 5, replacing gives 5; without it the
    // limit would stay at 10.
    streams_apply_peer_limits(s, p, replace);
    if (remembered) s.peer_limits_remembered = true;
}

bool quic_stream_next_notice(QuicConnection& c, QuicStreamNotice* out) {
    NoticeQueue& q = c.streams.notices;
    while (q.head < q.len) {
        const QuicStreamNotice n = q.items[q.head];
        const uint64_t seq = q.first_seq;
        // `head` and `first_seq` advance together, which keeps the position arithmetic in
        // stream_notice correct for the notices still waiting.
        q.head++;
        q.first_seq++;
        if (q.head == q.len) q.head = q.len = 0;
        // The stream may have retired while its notice waited, so it is looked up by ID and may be
        // absent.
        QuicStream* st = stream_find(c.streams, n.stream_id);
        // Clearing the mark makes the next event start a new notice rather than write into one
        // already handed out.
        if (st && st->notice == seq + 1) st->notice = 0;
        // stream_notice_unreadable can leave a notice with no flags set; it is skipped.
        if (!n.readable && !n.reset && !n.stop_sending) continue;
        *out = n;
        return true;
    }
    return false;
}

// `fin` is set as soon as the input is complete up to the final size, even with bytes still
// unread, so it comes along with the last bytes. An unreadable stream gives an empty span and no
// `fin`.
void quic_stream_peek(const QuicConnection& c, uint64_t id, ByteSpan* bytes, bool* fin) {
    *bytes = ByteSpan();
    *fin = false;
    const QuicStream* st = readable_stream(c, id);
    if (!st) return;
    *bytes = reorder_readable(st->in.buf);
    *fin = st->in.final_known && st->in.buf.contiguous == st->in.final_size;
}

void quic_stream_take(QuicConnection& c, uint64_t id, uint64_t n) {
    QuicStream* st = readable_stream(c, id);
    if (!st) return;
    QuicRecvSide& in = st->in;
    // Only bytes before the first gap can be taken; a larger `n` is cut down to them.
    const uint64_t readable = in.buf.contiguous - in.buf.start;
    if (n > readable) n = readable;
    reorder_take(in.buf, n);
    in.delivered += n;
    // Taking 0 bytes matters for an empty stream: with a final size of 0 this is what marks the
    // end as delivered.
    if (in.final_known && in.delivered == in.final_size) in.fin_delivered = true;
    // Taking gives no credit back; that waits for quic_stream_consume.
    settle_or_fail(c, st, Error::Ok);
}

void quic_stream_consume(QuicConnection& c, uint64_t id, uint64_t n) {
    QuicStream* st = stream_find(c.streams, id);
    if (!st || !st->can_recv || st->in.finished) return;
    QuicRecvSide& in = st->in;
    // Only bytes taken but not yet credited can be consumed: with 300 delivered and 100 consumed,
    // a request for 500 credits 200.
    const uint64_t open = in.delivered > in.consumed ? in.delivered - in.consumed : 0;
    if (n > open) n = open;
    // Settling runs even when `n` is 0. The last credit can complete the receive side and retire
    // the stream.
    settle_or_fail(c, st, stream_credit(c.streams, st, n));
}

void quic_stream_discard_input(QuicConnection& c, uint64_t id) {
    QuicStream* st = readable_stream(c, id);
    if (!st) return;
    QuicRecvSide& in = st->in;
    // Together with a known final size, this flag lets stream_settle finish the receive side at
    // once; otherwise it waits for the final size or a reset.
    in.discarded = true;
    stream_notice_unreadable(c.streams, st);
    reorder_release(in.buf);
    // Everything received so far (up to the final size once known) is
    // credited now; later bytes as they arrive.
    const uint64_t end = in.final_known ? in.final_size : in.highest;
    settle_or_fail(c, st,
                   end > in.consumed ? stream_credit(c.streams, st, end - in.consumed) : Error::Ok);
}

Error quic_stream_write(QuicConnection& c, uint64_t id, ByteSpan bytes, bool fin) {
    QuicStreams& s = c.streams;
    // Order keys use bit 62 to place bidirectional streams last, so IDs have to stay below it.
    if (id > kVarintMax) return Error::StreamStateError;
    const QuicStreamKind kind = quic_stream_kind(s.server, id);
    if (kind == kPeerUni) return Error::StreamStateError;
    const int d = quic_stream_dir(id);
    const uint64_t index = id >> 2;
    QuicStream* st = stream_find(s, id);
    // Remembered so that a failed append removes only a record made by this call.
    const bool created = st == nullptr;
    if (!st) {
        if (stream_is_retired(s, id)) return Error::StreamStateError;
        if (kind == kPeerBidi) {
            if (index >= s.opened[d]) return Error::StreamStateError; // not opened by the peer
        } else if (s.peer_limits_known && index >= s.peer_limit[d]) {
            // RFC 9000 §4.6: at the peer's limit; say so with STREAMS_BLOCKED.
            streams_mark_blocked(s, d);
            return Error::StreamLimitError;
        }
    } else if (st->out.fin || st->out.reset) {
        return Error::StreamStateError;
    }
    const uint64_t written = st ? st->out.written : 0;
    // Subtracting from the maximum avoids the overflow that adding the two lengths could cause.
    if (bytes.len > kVarintMax - written) return Error::TooLarge;
    // Reserved before anything changes, so the stream_mark_ready at the end cannot fail once the
    // bytes are queued.
    if (!ok(stream_ready_reserve(s))) return Error::OutOfMemory;
    if (!st) {
        st = stream_create(c, id);
        if (!st) return Error::OutOfMemory;
    }
    QuicSendSide& out = st->out;
    // Data moves only when the freed front is at least as large as the rest, so no more bytes are
    // copied than were freed: with 100 bytes, a `head` of 50 moves them and 49 does not.
    if (out.head > 0 && out.head >= out.data.len - out.head) { // reuse the freed front
        std::memmove(out.data.data, out.data.data + out.head, out.data.len - out.head);
        out.data.len -= out.head;
        out.head = 0;
    }
    if (!buffer_append(out.data, bytes)) {
        if (created) stream_forget(s, st);
        return Error::OutOfMemory;
    }
    out.written += bytes.len;
    out.fin = fin;
    if (kind == kOwnBidi || kind == kOwnUni) {
        // Advanced only after the bytes are stored, so a failed write does not use up the index.
        // Writing to index 5 first makes the next index 6.
        if (index + 1 > s.next_local[d]) s.next_local[d] = index + 1;
    }
    return stream_mark_ready(s, st);
}

Error quic_stream_reset(QuicConnection& c, uint64_t id, uint64_t error_code) {
    QuicStreams& s = c.streams;
    if (error_code > kVarintMax) return Error::TooLarge;
    if (id > kVarintMax || quic_stream_kind(s.server, id) == kPeerUni)
        return Error::StreamStateError;
    QuicStream* st = stream_find(s, id);
    // Resetting a retired stream succeeds because nothing is left to reset. Unlike a write, this
    // creates no record.
    if (!st) return stream_is_retired(s, id) ? Error::Ok : Error::StreamStateError;
    // A repeated reset changes nothing, so the first error code stands.
    if (st->out.reset || st->out.finished) return Error::Ok;
    return stream_send_reset(s, st, error_code);
}

Error quic_stream_stop_sending(QuicConnection& c, uint64_t id, uint64_t error_code) {
    QuicStreams& s = c.streams;
    if (error_code > kVarintMax) return Error::TooLarge;
    if (id > kVarintMax) return Error::StreamStateError;
    const QuicStreamKind kind = quic_stream_kind(s.server, id);
    if (kind == kOwnUni) return Error::StreamStateError;
    QuicStream* st = stream_find(s, id);
    if (!st) {
        if (stream_is_retired(s, id)) return Error::Ok;
        // A peer stream opened implicitly (a higher one was seen) gets its
        // record now; any other stream was never opened.
        if (kind == kOwnBidi || (id >> 2) >= s.opened[quic_stream_dir(id)])
            return Error::StreamStateError;
        st = stream_create(c, id);
        if (!st) return Error::OutOfMemory;
    }
    QuicRecvSide& in = st->in;
    // Nothing is left to stop once the input has ended or has fully arrived, and a second request
    // keeps the first code.
    if (in.stop_wanted || in.finished || in.reset ||
        (in.final_known && in.buf.contiguous == in.final_size))
        return Error::Ok;
    // The push comes before `stop_wanted` is set, so after OutOfMemory the call can be repeated
    // and is not taken for a duplicate.
    if (!in.stop_queued) {
        if (!ok(id_list_push(s.stop, id))) return Error::OutOfMemory;
        in.stop_queued = true;
    }
    in.stop_wanted = true;
    in.stop_code = error_code;
    return Error::Ok;
}

uint64_t quic_peer_stream_limit(const QuicConnection& c, bool unidirectional) {
    return c.streams.peer_limit[unidirectional ? 1 : 0];
}

// One past the highest index written to, which may skip indices never used.
uint64_t quic_next_local_stream_index(const QuicConnection& c, bool unidirectional) {
    return c.streams.next_local[unidirectional ? 1 : 0];
}

// `credit` covers the stream's own limit only, not the connection's. When this returns false, the
// outputs are left untouched.
bool quic_stream_send_state(const QuicConnection& c, uint64_t id, uint64_t* unsent,
                            uint64_t* credit) {
    const QuicStream* st = stream_find(c.streams, id);
    if (!st || !st->can_send) return false;
    const QuicSendSide& out = st->out;
    *unsent = out.reset ? 0 : out.written - out.sent;
    *credit = out.limit > out.sent ? out.limit - out.sent : 0;
    return true;
}

// Counts records, so peer streams opened only implicitly are not included until something creates
// them.
size_t quic_live_stream_count(const QuicConnection& c) {
    return c.streams.count;
}

} // namespace velk
