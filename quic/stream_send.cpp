// What the stream layer sends in the application flush (the blocked frames,
// the credit updates, the streams' data and resets, STOP_SENDING), and what
// an acknowledgement or a loss of those frames means. Every frame travels
// alone in its packet and is recorded with it (sent_packets.h).
#include "common/varint.h"
#include "quic/connection_ops.h"
#include "quic/send.h"
#include "quic/stream_table.h"
#include "quic/streams.h"

#include <cstring>

namespace velk {

namespace {

// Send-buffer storage kept for reuse when a stream has nothing left
// unacknowledged; beyond this it is freed.
constexpr size_t kKeptSendStorage = size_t(1) << 20;

uint64_t min3(uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t m = a < b ? a : b;
    return m < c ? m : c;
}

// One control frame, padded, in its own packet.
Error send_control(QuicConnection& c, const Frame& f, const SentFrame& rec) {
    // The scratch buffer is shared by every frame sent here, so each frame starts by emptying it.
    c.tx_scratch.len = 0;
    Error e = frame_write(c.tx_scratch, f);
    if (ok(e)) e = frame_pad_to_minimum(c.tx_scratch, 0);
    if (ok(e)) e = quic_send_frame(c, PacketSpace::Application, c.tx_scratch.span(), rec, nullptr);
    return e;
}

// Fills only the fields common to the control frames; callers set `bidi` or `error_code`
// afterwards where the kind needs them.
Frame control_frame(FrameKind kind, uint64_t stream_id, uint64_t value) {
    Frame f;
    f.kind = kind;
    f.stream_id = stream_id;
    f.value = value;
    return f;
}

// The value goes into `length`: for the blocked frames streams_on_frame_lost reads it back as the
// limit that was reported.
SentFrame record(SentFrameKind kind, uint64_t stream_id, uint64_t value) {
    SentFrame r;
    r.kind = kind;
    r.stream_id = stream_id;
    r.length = value;
    return r;
}

// Runs `send(id, &keep)` on every stream ID of a pending set, in the set's
// order. Ok: done (sent, or no longer needed), unless it set `keep` (not
// yet: the entry stays). An error stops the walk and keeps that entry and
// the rest for the next flush.
template <class F> Error drain_set(IdList& l, F&& send) {
    // `i` reads and `kept` writes within the same array, so entries that stay keep their relative
    // order.
    size_t i = 0, kept = 0;
    Error e = Error::Ok;
    for (; i < l.count; i++) {
        bool keep = false;
        e = send(l.ids[i], &keep);
        if (!ok(e)) break;
        if (keep) l.ids[kept++] = l.ids[i];
    }
    // Closes the gap in front of the entries not completed. With five IDs, the first kept, the
    // second done and the third failing, kept is 1 and i is 2: three entries move to index 1 and
    // the count becomes 4. After a full walk nothing is left to move.
    if (kept != i) std::memmove(l.ids + kept, l.ids + i, (l.count - i) * sizeof(uint64_t));
    l.count = kept + (l.count - i);
    return e;
}

// Whether the application can still receive something the peer sends.
bool input_open(const QuicRecvSide& in) {
    // A known final size alone does not close the input: with final size 100 and 80 contiguous
    // bytes it is still open, at 100 it is not.
    return !in.finished && !in.reset && !(in.final_known && in.buf.contiguous == in.final_size);
}

// Queues one DATA_BLOCKED per limit value. After a report at 1000, further calls do nothing until
// the peer raises the limit; running out again at 2000 queues a new one.
void mark_data_blocked(QuicStreams& s) {
    if (s.data_blocked_at == s.peer_max_data && (s.data_blocked_pending || s.data_blocked_sent))
        return;
    s.data_blocked_at = s.peer_max_data;
    s.data_blocked_pending = true;
    s.data_blocked_sent = false;
}

// The same once-per-limit rule for a single stream, whose ID must also be in `s.blocked` for
// streams_send_blocked to find it.
Error mark_stream_blocked(QuicStreams& s, QuicStream* st) {
    QuicSendSide& out = st->out;
    if (out.blocked_at == out.limit && (out.blocked_pending || out.blocked_sent)) return Error::Ok;
    // The flag keeps the ID from entering the list twice. The push comes before the other fields
    // change, so running out of memory leaves the stream's state as it was.
    if (!out.blocked_queued) {
        if (!ok(id_list_push(s.blocked, st->id))) return Error::OutOfMemory;
        out.blocked_queued = true;
    }
    out.blocked_at = out.limit;
    out.blocked_pending = true;
    out.blocked_sent = false;
    return Error::Ok;
}

// A local stream opened before the peer's limits were known, beyond them:
// nothing about it may go out until MAX_STREAMS covers it.
bool beyond_peer_limit(QuicConnection& c, uint64_t id) {
    const int d = quic_stream_dir(id);
    // The limit is a count and `id >> 2` an index from zero: with a limit of 2, IDs 0 and 4 may be
    // used, while 8 (index 2) must wait.
    if (!quic_stream_is_local(c, id) || (id >> 2) < c.streams.peer_limit[d]) return false;
    streams_mark_blocked(c.streams, d);
    return true;
}

// One STREAM frame with bytes [offset, offset + len) of the send buffer.
Error send_chunk(QuicConnection& c, QuicStream* st, uint64_t offset, uint64_t len, bool fin) {
    // `offset` must not be below `out.acked`, because bytes under that point are no longer
    // addressable in the buffer.
    const QuicSendSide& out = st->out;
    // The byte at `head` is stream offset `acked`. With head 100 and acked 5000, offset 5200 is
    // found at index 300.
    const ByteSpan data(out.data.data + out.head + size_t(offset - out.acked), len);
    c.tx_scratch.len = 0;
    Error e = stream_frame_write(c.tx_scratch, st->id, offset, data, fin);
    if (!ok(e)) return e;
    // This record is all the acknowledgement and loss handlers get, so it must describe exactly
    // the range and FIN just written.
    SentFrame r;
    r.kind = SentFrameKind::Stream;
    r.stream_id = st->id;
    r.offset = offset;
    r.length = len;
    r.fin = fin;
    return quic_send_frame(c, PacketSpace::Application, c.tx_scratch.span(), r, nullptr);
}

// Sends what one stream has: its RESET_STREAM, or lost ranges, new bytes
// within credit and the FIN. *keep: the stream still has something to send
// (waiting for credit).
Error send_stream(QuicConnection& c, QuicStream* st, bool* keep) {
    QuicStreams& s = c.streams;
    QuicSendSide& out = st->out;
    *keep = false;
    // Checked before the reset too: not even a RESET_STREAM may name a stream the peer does not
    // allow yet.
    if (beyond_peer_limit(c, st->id)) {
        *keep = true;
        return Error::Ok;
    }
    if (out.reset) {
        // Nothing follows a reset. The stream leaves the ready list, and a loss clears
        // `reset_sent` and queues it again.
        if (out.reset_sent) return Error::Ok;
        Frame f = control_frame(FrameKind::ResetStream, st->id, out.reset_final);
        f.error_code = out.reset_code;
        const Error e = send_control(c, f, record(SentFrameKind::ResetStream, st->id, 0));
        if (ok(e)) out.reset_sent = true;
        return e;
    }
    // Each pass sends one frame and then looks again: lost ranges, then new bytes, then a bare
    // FIN. The loop ends when nothing is left, credit runs out or a send fails.
    for (;;) {
        if (!range_list_empty(out.resend)) { // RFC 9000 §13.3: lost bytes first
            // Ranges include both ends, hence the + 1 below. For 1000..2999 and room for 1200
            // bytes, this pass sends 1000..2199 and leaves 2200..2999. No credit is consumed,
            // since these bytes were counted when first sent.
            const ValueRange r = out.resend.ranges[0];
            const uint64_t room = quic_stream_frame_room(c, st->id, r.low);
            // A zero-length chunk would not shrink the range, and the loop would never end.
            if (room == 0) return Error::ProtocolViolation;
            const uint64_t len = r.high - r.low + 1 < room ? r.high - r.low + 1 : room;
            // A resent chunk that reaches the end of the data carries the FIN again, which saves a
            // separate frame.
            const bool fin = out.fin && r.low + len == out.written;
            const Error e = send_chunk(c, st, r.low, len, fin);
            if (!ok(e)) return e;
            c.stats.stream_bytes_resent = sat_add(c.stats.stream_bytes_resent, len);
            // Removed only after the send succeeded, so a failed chunk stays listed for the next
            // attempt.
            range_list_remove_below(out.resend, r.low + len);
            if (fin) out.fin_sent = true;
            continue;
        }
        if (out.sent < out.written) {
            // The comparison guards the unsigned subtraction: a limit at or below `sent` means
            // zero credit, not a huge number.
            const uint64_t stream_credit = out.limit > out.sent ? out.limit - out.sent : 0;
            const uint64_t conn_credit =
                s.peer_max_data > s.data_sent ? s.peer_max_data - s.data_sent : 0;
            // RFC 9000 §4.1: a sender without credit says so.
            if (conn_credit == 0) mark_data_blocked(s);
            // Both levels can be exhausted at once, and each is then reported. This only queues
            // the report; streams_send_blocked writes the frame.
            if (stream_credit == 0 && !ok(mark_stream_blocked(s, st))) return Error::OutOfMemory;
            const uint64_t room = quic_stream_frame_room(c, st->id, out.sent);
            if (room == 0) return Error::ProtocolViolation;
            // With 5000 bytes unsent, stream credit 3000, connection credit 2000 and room for
            // 1200, the passes send 1200, then 800, then stop with `keep` set.
            uint64_t len = min3(out.written - out.sent, stream_credit, conn_credit);
            if (len > room) len = room;
            // Room and unsent bytes are both nonzero here, so zero can only mean that credit ran
            // out.
            if (len == 0) {
                *keep = true;
                return Error::Ok;
            }
            const bool fin = out.fin && out.sent + len == out.written;
            const Error e = send_chunk(c, st, out.sent, len, fin);
            if (!ok(e)) return e;
            // Stream offset and connection total advance together and only after a successful
            // send, so a retry starts at the same byte.
            out.sent += len;
            s.data_sent += len;
            if (fin) out.fin_sent = true;
            continue;
        }
        // Reached when the FIN was set after the last byte had gone out, or when its frame was
        // lost. `fin_acked` covers a FIN declared lost whose acknowledgement arrives before it is
        // repeated.
        if (out.fin && !out.fin_sent && !out.fin_acked) { // the FIN alone
            const Error e = send_chunk(c, st, out.written, 0, true);
            if (!ok(e)) return e;
            out.fin_sent = true;
            continue;
        }
        return Error::Ok;
    }
}

// Bytes [offset, end) of the send side were acknowledged.
Error ack_bytes(QuicSendSide& out, uint64_t offset, uint64_t end) {
    // Everything up to `end` was already acknowledged, for example through another copy of the
    // same bytes.
    if (end <= out.acked) return Error::Ok;
    // There is a gap below, so the front cannot move. The range is remembered in `acked_above` and
    // taken off the resend list, so it is not sent again.
    if (offset > out.acked) {
        Error e = range_list_add(out.acked_above, offset, end - 1, SIZE_MAX);
        if (ok(e)) e = range_list_remove(out.resend, offset, end - 1);
        return e;
    }
    // Bytes that now join the front are absorbed. With acked 1000 and 3000..3999 held above,
    // acknowledging [1000, 3000) first gives 3000; the held range touches it, so the front becomes
    // 4000.
    uint64_t front = end;
    while (!range_list_empty(out.acked_above) && out.acked_above.ranges[0].low <= front) {
        if (out.acked_above.ranges[0].high + 1 > front) front = out.acked_above.ranges[0].high + 1;
        range_list_remove_below(out.acked_above, out.acked_above.ranges[0].high + 1);
    }
    range_list_remove_below(out.resend, front);
    // The acknowledged front is free: the next write reuses it (moving what
    // remains down first). Once everything is acknowledged, large storage
    // goes back at once.
    out.head += size_t(front - out.acked);
    // Must move by the same distance as `head`, or send_chunk would read the wrong bytes.
    out.acked = front;
    if (out.head == out.data.len) {
        if (out.data.cap > kKeptSendStorage) buffer_free(out.data);
        // With the buffer empty, index 0 again stands for stream offset `acked`.
        out.head = 0;
        out.data.len = 0;
    }
    return Error::Ok;
}

// The send side is done: every byte and the FIN acknowledged, or the reset.
void send_finish(QuicSendSide& out) {
    // Later acknowledgement and loss reports test this flag and return early, so they never reach
    // the buffers released below.
    out.finished = true;
    buffer_free(out.data);
    out.head = 0;
    range_list_free(out.acked_above);
    range_list_free(out.resend);
}

} // namespace

Error streams_send_blocked(QuicConnection& c) {
    QuicStreams& s = c.streams;
    // Pending turns into sent only after a successful send. On failure the flag stays set and the
    // next call tries again; the sent flag lets the loss handler tell whether a report is worth
    // repeating.
    if (s.data_blocked_pending) {
        const Error e = send_control(c, control_frame(FrameKind::DataBlocked, 0, s.data_blocked_at),
                                     record(SentFrameKind::DataBlocked, 0, s.data_blocked_at));
        if (!ok(e)) return e;
        s.data_blocked_pending = false;
        s.data_blocked_sent = true;
    }
    // The callback never asks to keep an entry, so each ID leaves the list unless its send fails.
    Error e = drain_set(s.blocked, [&](uint64_t id, bool*) {
        QuicStream* st = stream_find(s, id);
        if (!st) return Error::Ok;
        QuicSendSide& out = st->out;
        // MAX_STREAM_DATA may have cleared the flag since the ID was queued, or the stream may
        // have been reset; the entry is then dropped unsent.
        if (out.blocked_pending && !out.reset) {
            const Error sent =
                send_control(c, control_frame(FrameKind::StreamDataBlocked, id, out.blocked_at),
                             record(SentFrameKind::StreamDataBlocked, id, out.blocked_at));
            if (!ok(sent)) return sent;
            out.blocked_pending = false;
            out.blocked_sent = true;
        }
        // Cleared as the entry leaves the list, so that mark_stream_blocked can queue the stream
        // again at a later limit.
        out.blocked_queued = false;
        return Error::Ok;
    });
    // Index 0 is bidirectional and 1 unidirectional in all the per-direction arrays.
    for (int d = 0; d < 2 && ok(e); d++) {
        if (!s.streams_blocked_pending[d]) continue;
        Frame f = control_frame(FrameKind::StreamsBlocked, 0, s.streams_blocked_at[d]);
        f.bidi = d == 0;
        SentFrame r = record(SentFrameKind::StreamsBlocked, 0, s.streams_blocked_at[d]);
        r.bidi = d == 0;
        e = send_control(c, f, r);
        if (ok(e)) {
            s.streams_blocked_pending[d] = false;
            s.streams_blocked_sent[d] = true;
        }
    }
    return e;
}

Error streams_send_credit(QuicConnection& c) {
    QuicStreams& s = c.streams;
    if (s.max_data_pending) {
        // An update that consumption made due may grow the window (a lost
        // one sent again does not).
        if (credit_due(s.consumed, s.max_data, s.window))
            s.window = flow_window_on_update(s.window, s.window_caps.connection, s.window_clock,
                                             c.now, c.rtt.smoothed, s.consumed);
        // Values are computed now: a re-send carries the current limit.
        uint64_t v = s.consumed + s.window;
        // The frame carries the limit as a varint, so it is capped at the largest encodable value.
        if (v > kVarintMax) v = kVarintMax;
        // An announced limit is never taken back: the peer may already be sending up to it.
        if (v < s.max_data) v = s.max_data;
        const Error e = send_control(c, control_frame(FrameKind::MaxData, 0, v),
                                     record(SentFrameKind::MaxData, 0, v));
        if (!ok(e)) return e;
        // Stored only once sent, because incoming data is checked against this value; a failed
        // send leaves the old limit in force.
        s.max_data = v;
        s.max_data_pending = false;
    }
    for (int d = 0; d < 2; d++) {
        if (!s.max_streams_pending[d]) continue;
        // Each stream retired since the last update frees one place: limit 100 with 30 retired, 10
        // of them at the last update, gives 120. After a loss with no new retirements, the same
        // limit is repeated.
        uint64_t v = s.local_limit[d] + (s.retired[d] - s.retired_at_update[d]);
        if (v > kMaxStreamCount) v = kMaxStreamCount;
        Frame f = control_frame(FrameKind::MaxStreams, 0, v);
        f.bidi = d == 0;
        SentFrame r = record(SentFrameKind::MaxStreams, 0, v);
        r.bidi = d == 0;
        const Error e = send_control(c, f, r);
        if (!ok(e)) return e;
        s.local_limit[d] = v;
        // Moves with `local_limit`; otherwise the next update would count the same retirements
        // twice.
        s.retired_at_update[d] = s.retired[d];
        s.max_streams_pending[d] = false;
    }
    return drain_set(s.max_stream_data, [&](uint64_t id, bool*) {
        QuicStream* st = stream_find(s, id);
        if (!st) return Error::Ok;
        QuicRecvSide& in = st->in;
        // Once the final size is known the peer needs no more credit, so the entry is dropped
        // without a frame.
        if (!in.final_known && !in.finished) {
            if (credit_due(in.consumed, in.limit, in.window)) {
                const uint64_t grown =
                    flow_window_on_update(in.window, s.window_caps.stream, in.window_clock, c.now,
                                          c.rtt.smoothed, in.consumed);
                if (grown > in.window && grown > s.largest_stream_window)
                    s.largest_stream_window = grown;
                in.window = grown;
                // The connection's window stays half as large again as the
                // largest stream window.
                const uint64_t want = in.window + in.window / 2;
                // A stream window of 1000 wants a connection window of 1500, or 1200 if that is
                // the cap. The MAX_DATA step has already run, so the larger window counts from the
                // next MAX_DATA.
                const uint64_t cap = s.window_caps.connection;
                if (s.window < want && s.window < cap) s.window = want < cap ? want : cap;
            }
            uint64_t v = in.consumed + in.window;
            if (v > kVarintMax) v = kVarintMax;
            if (v < in.limit) v = in.limit;
            const Error e = send_control(c, control_frame(FrameKind::MaxStreamData, id, v),
                                         record(SentFrameKind::MaxStreamData, id, v));
            if (!ok(e)) return e;
            in.limit = v;
        }
        // Allows a later loss or STREAM_DATA_BLOCKED to queue the stream again. On a failed send
        // the flag stays set, matching the entry that stays in the list.
        in.max_queued = false;
        return Error::Ok;
    });
}

Error streams_send_data(QuicConnection& c) {
    QuicStreams& s = c.streams;
    IdList& ready = s.ready;
    size_t kept = 0;
    Error e = Error::Ok;
    for (size_t i = 0; i < ready.count; i++) {
        const uint64_t key = ready.ids[i];
        // After a failure the remaining keys are only copied down, so no ready stream is
        // forgotten.
        if (!ok(e)) {
            ready.ids[kept++] = key;
            continue;
        }
        // QUIC stream IDs fit in 62 bits, so bit 62 of a key is not part of the ID. It is cleared
        // for the lookup but preserved in a key that stays.
        QuicStream* st = stream_find(s, key & ~(uint64_t(1) << 62));
        if (!st) continue;
        bool keep = false;
        e = send_stream(c, st, &keep);
        // `ready` is cleared only when the key leaves the list; a stream waiting for credit or hit
        // by an error keeps both.
        if (keep || !ok(e))
            ready.ids[kept++] = key;
        else
            st->ready = false;
    }
    ready.count = kept;
    return e;
}

Error streams_send_stop(QuicConnection& c) {
    QuicStreams& s = c.streams;
    return drain_set(s.stop, [&](uint64_t id, bool* keep) {
        QuicStream* st = stream_find(s, id);
        if (!st) return Error::Ok;
        // The entry waits with `stop_queued` still set, so the stream is not queued a second time
        // meanwhile.
        if (beyond_peer_limit(c, id)) {
            *keep = true;
            return Error::Ok;
        }
        QuicRecvSide& in = st->in;
        // If the input has ended or been reset since the request, asking the peer to stop is
        // pointless and the entry is dropped.
        if (in.stop_wanted && !in.stop_sent && input_open(in)) {
            Frame f = control_frame(FrameKind::StopSending, id, 0);
            f.error_code = in.stop_code;
            const Error e = send_control(c, f, record(SentFrameKind::StopSending, id, 0));
            if (!ok(e)) return e;
            in.stop_sent = true;
        }
        in.stop_queued = false;
        return Error::Ok;
    });
}

Error streams_on_frame_acked(QuicConnection& c, const SentFrame& f) {
    // Looked up for every kind, but used only by the cases about a single stream; the result may
    // be null.
    QuicStream* st = stream_find(c.streams, f.stream_id);
    switch (f.kind) {
    case SentFrameKind::Stream: {
        // After a reset the data no longer matters, and after finishing its buffers are gone, so
        // late acknowledgements are ignored.
        if (!st || !st->can_send || st->out.reset || st->out.finished) return Error::Ok;
        QuicSendSide& out = st->out;
        const Error e = ack_bytes(out, f.offset, f.offset + f.length);
        if (!ok(e)) return e;
        if (f.fin) out.fin_acked = true;
        // The FIN can be acknowledged before earlier bytes. If [2000, 3000) with the FIN is
        // confirmed first, the stream stays unfinished until [0, 2000) is confirmed too.
        if (!(out.fin && out.fin_acked && out.acked == out.written)) return Error::Ok;
        send_finish(out);
        return stream_settle(c, st);
    }
    case SentFrameKind::ResetStream:
        if (!st || !st->out.reset || st->out.finished) return Error::Ok;
        st->out.reset_acked = true;
        send_finish(st->out);
        return stream_settle(c, st);
    default:
        return Error::Ok;
    }
}

Error streams_on_frame_lost(QuicConnection& c, const SentFrame& f) {
    QuicStreams& s = c.streams;
    QuicStream* st = stream_find(s, f.stream_id);
    const int d = f.bidi ? 0 : 1;
    switch (f.kind) {
    case SentFrameKind::Stream: {
        if (!st || !st->can_send || st->out.reset || st->out.finished) return Error::Ok;
        QuicSendSide& out = st->out;
        const uint64_t end = f.offset + f.length;
        // Bytes below the front have left the send buffer and cannot be resent. A lost [1000,
        // 2000) with acked 1500 leaves 1500..1999.
        const uint64_t from = f.offset > out.acked ? f.offset : out.acked;
        if (end > from) {
            Error e = range_list_add(out.resend, from, end - 1, SIZE_MAX);
            // Parts acknowledged meanwhile stay acknowledged.
            for (size_t i = 0; ok(e) && i < out.acked_above.count; i++) {
                // The whole range was added above, and acknowledged pieces are cut out here:
                // losing [1000, 4000) with 2000..2999 acknowledged leaves 1000..1999 and
                // 3000..3999.
                const ValueRange r = out.acked_above.ranges[i];
                if (r.high >= from && r.low < end) e = range_list_remove(out.resend, r.low, r.high);
            }
            if (!ok(e)) return e;
        }
        // Lets send_stream repeat the FIN, with the resent tail or alone.
        if (f.fin && !out.fin_acked) out.fin_sent = false;
        return end > from || f.fin ? stream_mark_ready(s, st) : Error::Ok;
    }
    case SentFrameKind::ResetStream:
        if (!st || !st->out.reset || st->out.finished) return Error::Ok;
        st->out.reset_sent = false;
        return stream_mark_ready(s, st);
    case SentFrameKind::StopSending: {
        if (!st || !st->can_recv) return Error::Ok;
        QuicRecvSide& in = st->in;
        if (!in.stop_wanted || !input_open(in)) return Error::Ok;
        in.stop_sent = false;
        // The entry still in the list will do, since `stop_sent` was cleared just above.
        if (in.stop_queued) return Error::Ok;
        if (!ok(id_list_push(s.stop, st->id))) return Error::OutOfMemory;
        in.stop_queued = true;
        return Error::Ok;
    }
    case SentFrameKind::MaxData:
        // The lost value is not kept: streams_send_credit computes the limit afresh.
        s.max_data_pending = true;
        return Error::Ok;
    case SentFrameKind::MaxStreamData: {
        if (!st || !st->can_recv) return Error::Ok;
        QuicRecvSide& in = st->in;
        if (in.final_known || in.finished || in.max_queued) return Error::Ok;
        if (!ok(id_list_push(s.max_stream_data, st->id))) return Error::OutOfMemory;
        in.max_queued = true;
        return Error::Ok;
    }
    case SentFrameKind::MaxStreams:
        s.max_streams_pending[d] = true;
        return Error::Ok;
    case SentFrameKind::DataBlocked:
        // Still blocked at that limit: say it again.
        if (s.data_blocked_sent && s.data_blocked_at == f.length && s.peer_max_data == f.length) {
            s.data_blocked_pending = true;
            s.data_blocked_sent = false;
        }
        return Error::Ok;
    case SentFrameKind::StreamDataBlocked:
        if (!st || !st->can_send) return Error::Ok;
        if (st->out.blocked_sent && st->out.blocked_at == f.length && st->out.limit == f.length) {
            // Must be cleared first, or mark_stream_blocked would take this limit as already
            // reported and return without queuing.
            st->out.blocked_sent = false;
            return mark_stream_blocked(s, st);
        }
        return Error::Ok;
    case SentFrameKind::StreamsBlocked:
        // The same test per direction, on stream counts. There is no list to push to, so setting
        // the pending flag is enough.
        if (s.streams_blocked_sent[d] && s.streams_blocked_at[d] == f.length &&
            s.peer_limit[d] == f.length) {
            s.streams_blocked_pending[d] = true;
            s.streams_blocked_sent[d] = false;
        }
        return Error::Ok;
    default:
        return Error::Ok;
    }
}

} // namespace velk
