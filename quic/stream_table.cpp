// Stream records: lookup, creation, the ready list, pending sets, notices,
// credit and retirement.
#include "quic/stream_table.h"

#include "common/varint.h"
#include "quic/connection_ops.h"
#include "quic/send.h"
#include "quic/streams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velk {

namespace {

// Grows a plain array of `T` to hold one more element.
template <class T> bool grow_one(T*& items, size_t len, size_t& cap) {
    if (len < cap) return true;
    // Capacity goes 8, 16, 32 and so on. Doubling keeps the copying per append constant on
    // average.
    const size_t n = cap ? cap * 2 : 8;
    if (n > SIZE_MAX / sizeof(T)) return false;
    // On failure realloc leaves the old block intact, so `items` and `cap` change only after it
    // succeeds. It moves raw bytes, so `T` must be a plain value type.
    void* p = std::realloc(static_cast<void*>(items), n * sizeof(T));
    if (!p) return false;
    items = static_cast<T*>(p);
    cap = n;
    return true;
}

// Index of the first slot whose key is >= key.
size_t slot_lower_bound(const QuicStreams& s, uint64_t key) {
    const auto* at = std::partition_point(s.slots, s.slots + s.count,
                                          [key](const auto& slot) { return slot.key < key; });
    return size_t(at - s.slots);
}

// Needs a sorted list, which here means the ready list: id_list_push fills the pending sets in
// arrival order.
size_t key_lower_bound(const IdList& l, uint64_t key) {
    return size_t(std::lower_bound(l.ids, l.ids + l.count, key) - l.ids);
}

// The ready list holds order keys, not stream IDs. List and flag change together, so
// stream_mark_ready can decide by the flag alone.
void ready_remove(QuicStreams& s, QuicStream* st) {
    if (!st->ready) return;
    const uint64_t key = quic_stream_order_key(st->id);
    const size_t i = key_lower_bound(s.ready, key);
    if (i < s.ready.count && s.ready.ids[i] == key) {
        std::memmove(s.ready.ids + i, s.ready.ids + i + 1,
                     (s.ready.count - i - 1) * sizeof(uint64_t));
        s.ready.count--;
    }
    st->ready = false;
}

// Removes only the cache entry and the slot, so callers take the stream off the ready list first.
// The pending sets and the notice queue may still hold the ID afterwards.
void destroy(QuicStreams& s, QuicStream* st) {
    QuicStream*& cached = s.find_cache[stream_find_slot(st->id)];
    // Many IDs share one cache entry, so it is cleared only if it points at this stream. Left in
    // place, it would make stream_find read freed memory.
    if (cached == st) cached = nullptr;
    const size_t i = slot_lower_bound(s, quic_stream_order_key(st->id));
    if (i < s.count && s.slots[i].stream == st) {
        std::memmove(s.slots + i, s.slots + i + 1, (s.count - i - 1) * sizeof(QuicStreamSlot));
        s.count--;
    }
    delete st;
}

// Both sides are finished: the stream leaves the table and its index joins
// the retired history (RFC 9000 §3.5 says nothing more arrives for it that
// matters; what does arrive is ignored).
Error retire(QuicConnection& c, QuicStream* st) {
    QuicStreams& s = c.streams;
    const uint64_t id = st->id;
    // The low two bits pick the history and the rest is the index: ID 13 is recorded in history 1
    // as index 3. This comes first so that running out of memory leaves the stream live and
    // uncounted.
    const Error e = range_list_add(s.retired_history[id & 3], id >> 2, id >> 2, kMaxRetiredRanges);
    if (e == Error::OutOfMemory) return e;
    if (ok(e) && !quic_stream_is_local(c, id)) {
        const int d = quic_stream_dir(id);
        s.retired[d]++;
        streams_check_max_streams(s, d);
    }
    if (st->stop_received) s.peer_stop_count--;
    if (st->in.peer_blocked_seen) s.peer_blocked_count--;
    ready_remove(s, st);
    destroy(s, st);
    // The stream is freed in this case too, but it was not added to `retired`.
    if (e == Error::TooLarge) return streams_limit_close(c, "retired stream history limit");
    return Error::Ok;
}

// Delivery alone is not enough, because taking bytes and crediting them are separate calls: the
// stream must also be consumed up to its final size.
bool recv_done(const QuicRecvSide& in) {
    return in.reset || (in.discarded && in.final_known) ||
           (in.fin_delivered && in.consumed >= in.final_size);
}

} // namespace

QuicStreamKind quic_stream_kind(bool server, uint64_t id) {
    // For a server, ID 3 is kOwnUni and ID 0 is kPeerBidi; for a client they are kPeerUni and
    // kOwnBidi.
    const bool local = quic_stream_is_server_initiated(id) == server;
    if (quic_stream_is_uni(id)) return local ? kOwnUni : kPeerUni;
    return local ? kOwnBidi : kPeerBidi;
}

void streams_init(QuicStreams& s, const TransportParameterSet& local, bool server) {
    s.server = server;
    s.max_data = s.window = local.initial_max_data;
    s.local_limit[0] = s.local_window[0] = local.initial_max_streams_bidi;
    s.local_limit[1] = s.local_window[1] = local.initial_max_streams_uni;
    // "Local" in our own parameters means the streams we open. kOwnUni keeps a zero window because
    // nothing is received on it.
    s.recv_window[kOwnBidi] = local.initial_max_stream_data_bidi_local;
    s.recv_window[kPeerBidi] = local.initial_max_stream_data_bidi_remote;
    s.recv_window[kPeerUni] = local.initial_max_stream_data_uni;
}

void streams_apply_peer_limits(QuicStreams& s, const TransportParameterSet& p, bool replace) {
    auto set = [replace](uint64_t& v, uint64_t n) {
        if (replace || n > v) v = n;
    };
    s.peer_limits_known = true;
    set(s.peer_max_data, p.initial_max_data);
    set(s.peer_limit[0], p.initial_max_streams_bidi);
    set(s.peer_limit[1], p.initial_max_streams_uni);
    // The peer's "local" limits are for the streams it opens.
    s.send_initial[kOwnBidi] = p.initial_max_stream_data_bidi_remote;
    s.send_initial[kPeerBidi] = p.initial_max_stream_data_bidi_local;
    s.send_initial[kOwnUni] = p.initial_max_stream_data_uni;
    // Streams created before these parameters arrived started from the earlier limits, so they are
    // updated too. With `replace` a stream's limit can also go down.
    for (size_t i = 0; i < s.count; i++) {
        QuicStream* st = s.slots[i].stream;
        if (st->can_send) set(st->out.limit, s.send_initial[quic_stream_kind(s.server, st->id)]);
    }
}

void streams_free(QuicStreams& s) {
    for (size_t i = 0; i < s.count; i++)
        delete s.slots[i].stream;
    std::free(s.slots);
    std::free(s.ready.ids);
    std::free(s.max_stream_data.ids);
    std::free(s.blocked.ids);
    std::free(s.stop.ids);
    std::free(static_cast<void*>(s.notices.items));
    s.slots = nullptr;
    s.count = s.cap = 0;
    // The cached pointers refer to the records just deleted, so they must go with them.
    std::memset(s.find_cache, 0, sizeof s.find_cache);
    s.ready = IdList{};
    s.max_stream_data = IdList{};
    s.blocked = IdList{};
    s.stop = IdList{};
    s.notices = NoticeQueue{};
}

void streams_release_idle(QuicStreams& s) {
    // quic_stream_next_notice sets `head` and `len` to 0 after the last notice, so zero means none
    // wait. `first_seq` is kept so that numbering continues.
    if (s.notices.len == 0) {
        std::free(static_cast<void*>(s.notices.items));
        s.notices.items = nullptr;
        s.notices.head = s.notices.cap = 0;
    }
    for (size_t i = 0; i < s.count; i++) {
        QuicStream& st = *s.slots[i].stream;
        if (st.in.buf.bytes.len == 0 && st.in.buf.held == 0) reorder_release(st.in.buf);
        if (st.out.head == st.out.data.len) {
            buffer_free(st.out.data);
            st.out.head = 0;
        }
    }
}

QuicStream* stream_find(const QuicStreams& s, uint64_t id) {
    // A lookup through a const table still writes the cache, so lookups on one table must not run
    // concurrently.
    QuicStream*& cached = s.find_cache[stream_find_slot(id)];
    // The ID has to be compared because entries are shared: IDs 0 and 128 both map to entry 0.
    if (cached && cached->id == id) return cached;
    const uint64_t key = quic_stream_order_key(id);
    const size_t i = slot_lower_bound(s, key);
    if (i == s.count || s.slots[i].key != key) return nullptr;
    cached = s.slots[i].stream;
    return cached;
}

bool stream_is_retired(const QuicStreams& s, uint64_t id) {
    return range_list_contains(s.retired_history[id & 3], id >> 2);
}

QuicStream* stream_create(QuicConnection& c, uint64_t id) {
    QuicStreams& s = c.streams;
    // Both allocations come before any change to the table's contents, so a failure leaves the
    // live streams as they were.
    if (!grow_one(s.slots, s.count, s.cap)) return nullptr;
    QuicStream* st = new (std::nothrow) QuicStream();
    if (!st) return nullptr;
    const QuicStreamKind kind = quic_stream_kind(s.server, id);
    st->id = id;
    st->can_recv = kind != kOwnUni;
    st->can_send = kind != kPeerUni;
    st->in.window = st->in.limit = s.recv_window[kind];
    // This is zero until the peer's limits are known; streams_apply_peer_limits raises it later.
    st->out.limit = s.send_initial[kind];
    const uint64_t key = quic_stream_order_key(id);
    const size_t i = slot_lower_bound(s, key);
    std::memmove(s.slots + i + 1, s.slots + i, (s.count - i) * sizeof(QuicStreamSlot));
    s.slots[i] = QuicStreamSlot{key, st};
    s.count++;
    if (kind == kPeerBidi || kind == kPeerUni) {
        const int d = quic_stream_dir(id);
        // A higher index opens the lower ones as well: if ID 12 (index 3) comes first, `opened`
        // becomes 4 although indices 0 to 2 have no record yet.
        if ((id >> 2) + 1 > s.opened[d]) s.opened[d] = (id >> 2) + 1;
        streams_check_max_streams(s, d);
    }
    return st;
}

void stream_forget(QuicStreams& s, QuicStream* st) {
    ready_remove(s, st);
    destroy(s, st);
}

// Nothing is claimed for a particular stream, so the room lasts only until another stream is
// marked ready.
Error stream_ready_reserve(QuicStreams& s) {
    return grow_one(s.ready.ids, s.ready.count, s.ready.cap) ? Error::Ok : Error::OutOfMemory;
}

Error stream_mark_ready(QuicStreams& s, QuicStream* st) {
    if (st->ready) return Error::Ok;
    if (!ok(stream_ready_reserve(s))) return Error::OutOfMemory;
    const uint64_t key = quic_stream_order_key(st->id);
    const size_t i = key_lower_bound(s.ready, key);
    std::memmove(s.ready.ids + i + 1, s.ready.ids + i, (s.ready.count - i) * sizeof(uint64_t));
    s.ready.ids[i] = key;
    s.ready.count++;
    st->ready = true;
    return Error::Ok;
}

// Duplicates are not checked here; callers keep a flag per stream, such as `max_queued` or
// `stop_queued`.
Error id_list_push(IdList& l, uint64_t id) {
    if (!grow_one(l.ids, l.count, l.cap)) return Error::OutOfMemory;
    l.ids[l.count++] = id;
    return Error::Ok;
}

Error stream_notice(QuicStreams& s, QuicStream* st, NoticeKind kind, uint64_t code) {
    NoticeQueue& q = s.notices;
    QuicStreamNotice* n;
    if (st->notice) {
        // The sequence number gives the position: with `head` 3, `first_seq` 10 and `notice` 12,
        // the notice is number 11 and sits at index 4.
        n = &q.items[q.head + size_t(st->notice - 1 - q.first_seq)];
    } else {
        // Sliding the waiting notices down keeps their numbers valid, because `first_seq`
        // describes items[head] wherever `head` is.
        if (q.len == q.cap && q.head > 0) { // reuse the handed-out front
            std::memmove(static_cast<void*>(q.items), q.items + q.head,
                         (q.len - q.head) * sizeof(QuicStreamNotice));
            q.len -= q.head;
            q.head = 0;
        }
        if (!grow_one(q.items, q.len, q.cap)) return Error::OutOfMemory;
        n = &q.items[q.len];
        *n = QuicStreamNotice{};
        n->stream_id = st->id;
        // `len` still excludes the new notice here, so the sum is its sequence number; the added 1
        // keeps 0 free to mean none.
        st->notice = q.first_seq + (q.len - q.head) + 1;
        q.len++;
    }
    switch (kind) {
    case NoticeKind::Readable:
        n->readable = true;
        break;
    case NoticeKind::Reset:
        n->reset = true;
        n->reset_code = code;
        n->readable = false;
        break;
    case NoticeKind::StopSending:
        n->stop_sending = true;
        n->stop_code = code;
        break;
    }
    return Error::Ok;
}

void stream_notice_unreadable(QuicStreams& s, QuicStream* st) {
    if (!st->notice) return;
    NoticeQueue& q = s.notices;
    q.items[q.head + size_t(st->notice - 1 - q.first_seq)].readable = false;
}

Error stream_send_reset(QuicStreams& s, QuicStream* st, uint64_t code) {
    // Reserving first means the stream_mark_ready at the end cannot fail after the queued data has
    // been dropped.
    if (!ok(stream_ready_reserve(s))) return Error::OutOfMemory;
    QuicSendSide& out = st->out;
    out.reset = true;
    out.reset_code = code;
    // Bytes written but never sent do not count: with 800 written and 500 sent, the final size is
    // 500.
    out.reset_final = out.sent;
    out.reset_sent = out.reset_acked = false;
    out.blocked_pending = false;
    buffer_free(out.data);
    out.head = 0;
    range_list_free(out.acked_above);
    range_list_free(out.resend);
    return stream_mark_ready(s, st);
}

Error stream_credit(QuicStreams& s, QuicStream* st, uint64_t n) {
    if (n == 0) return Error::Ok;
    QuicRecvSide& in = st->in;
    in.consumed += n;
    s.consumed += n;
    if (credit_due(s.consumed, s.max_data, s.window)) s.max_data_pending = true;
    // With the final size known, the peer needs no more stream credit, and a stream already in the
    // set must not be added twice. The connection's credit was counted above in either case.
    if (in.final_known || in.finished || in.max_queued) return Error::Ok;
    // With a limit and window of 1000, 500 consumed bytes are not enough (2 * 500 is not below
    // 1000), but 501 are.
    if (credit_due(in.consumed, in.limit, in.window)) {
        if (!ok(id_list_push(s.max_stream_data, st->id))) return Error::OutOfMemory;
        in.max_queued = true;
    }
    return Error::Ok;
}

Error stream_recv_finish(QuicStreams& s, QuicStream* st) {
    QuicRecvSide& in = st->in;
    if (in.finished) return Error::Ok;
    // Set before crediting, so that stream_credit returns the bytes to the connection without
    // queueing MAX_STREAM_DATA for a finished stream.
    in.finished = true;
    // Bytes never read still used up connection credit: with a final size of 900 and 600 consumed,
    // the last 300 are returned here.
    const uint64_t end = in.final_known ? in.final_size : in.highest;
    reorder_release(in.buf);
    return end > in.consumed ? stream_credit(s, st, end - in.consumed) : Error::Ok;
}

Error stream_settle(QuicConnection& c, QuicStream* st) {
    if (st->can_recv && !st->in.finished && recv_done(st->in)) {
        const Error e = stream_recv_finish(c.streams, st);
        if (!ok(e)) return e;
    }
    // A direction the stream does not have counts as done, so a unidirectional stream retires once
    // its one side finishes.
    const bool send_done = !st->can_send || st->out.finished;
    const bool receive_done = !st->can_recv || st->in.finished;
    return send_done && receive_done ? retire(c, st) : Error::Ok;
}

void streams_mark_blocked(QuicStreams& s, int d) {
    // One announcement per limit is enough. When `peer_limit` has moved since, the state starts
    // over at the new value.
    if (s.streams_blocked_at[d] == s.peer_limit[d] &&
        (s.streams_blocked_pending[d] || s.streams_blocked_sent[d]))
        return;
    s.streams_blocked_at[d] = s.peer_limit[d];
    s.streams_blocked_pending[d] = true;
    s.streams_blocked_sent[d] = false;
}

// Three conditions must hold: a stream retired since the last update, the limit is below the
// maximum, and fewer than half a window of streams remain. With limit and window 100, 51 opened
// leave 49, which is below 50. Rounding up lets a window of 1 trigger when none remain.
void streams_check_max_streams(QuicStreams& s, int d) {
    // RFC 9000 §4.6: stream credit returns as the peer's streams retire.
    if (s.retired[d] > s.retired_at_update[d] && s.local_limit[d] < kMaxStreamCount &&
        s.local_limit[d] - s.opened[d] < (s.local_window[d] + 1) / 2)
        s.max_streams_pending[d] = true;
}

Error streams_limit_close(QuicConnection& c, const char* reason) {
    const Error e =
        quic_send_connection_close(c, false, 0x01, ByteSpan(reason, std::strlen(reason)));
    // Any other result, success included, becomes StreamLimitError, so the caller gets an error
    // either way and stops using the stream.
    if (e == Error::OutOfMemory) {
        c.sticky = e;
        return e;
    }
    return Error::StreamLimitError;
}

} // namespace velk
