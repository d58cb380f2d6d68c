// The layer record's lifetime, connection failure, the action list and the
// event queue.
#include "http3/engine.h"

#include "common/varint.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace velk {

namespace {

constexpr char kVersion3[] = "3";

// Arena and queue storage above this is freed, not kept, once drained.
constexpr size_t kKeepCapacity = size_t(1) << 20;
// A delivered prefix of the arena at least this large (and at least half of
// it) is dropped while undelivered events remain.
constexpr size_t kCompactAt = size_t(64) << 10;

// A blob record: one field as offsets from the blob's start.
struct FieldRec {
    uint64_t name_off, name_len, value_off, value_len;
};

// The index counts from the start of the buffer, delivered events included, so the next one to
// hand out is at events_head. The pointer goes stale once the buffer grows or is compacted.
H3QueuedEvent* event_at(const H3Layer& l, size_t i) {
    return reinterpret_cast<H3QueuedEvent*>(l.events.data) + i;
}

size_t event_count(const H3Layer& l) {
    return l.events.len / sizeof(H3QueuedEvent);
}

H3Action* action_at(const H3Layer& l, size_t i) {
    return reinterpret_cast<H3Action*>(l.actions.data) + i;
}

size_t action_count(const H3Layer& l) {
    return l.actions.len / sizeof(H3Action);
}

// Growing the list may move it, so pointers taken earlier with action_at are stale after this
// call. On null the list is unchanged.
H3Action* push_action(H3Layer& l) {
    if (!buffer_reserve(l.actions, sizeof(H3Action))) return nullptr;
    auto* a = new (l.actions.data + l.actions.len) H3Action();
    l.actions.len += sizeof(H3Action);
    return a;
}

// Drops what the handed-out events hold: everything once the queue is
// drained, else a large delivered prefix of the arena. Runs at the start of
// the calls that queue or hand out events, when no span handed out may be
// in use any more.
void release_delivered(H3Layer& l) {
    const size_t n = event_count(l);
    if (l.events_head == n) {
        l.events.len = 0;
        l.events_head = 0;
        l.arena.len = 0;
        if (l.arena.cap > kKeepCapacity) buffer_free(l.arena);
        if (l.events.cap > kKeepCapacity) buffer_free(l.events);
        return;
    }
    // Both moves are made only when they drop at least as much as they keep,
    // so draining one event at a time stays linear overall.
    if (l.events_head < n - l.events_head) return;
    // Rounding down to a multiple of 8 shifts every remaining blob by whole words, so the FieldRec
    // arrays read in place stay aligned. With a base of 70005 and an arena of 120000 bytes, 70000
    // bytes are dropped and that base becomes 5.
    const uint64_t first = event_at(l, l.events_head)->base & ~uint64_t(7);
    if (first >= kCompactAt && first >= l.arena.len / 2) {
        std::memmove(l.arena.data, l.arena.data + first, l.arena.len - size_t(first));
        l.arena.len -= size_t(first);
        for (size_t i = l.events_head; i < n; i++)
            event_at(l, i)->base -= first;
    }
    std::memmove(l.events.data, event_at(l, l.events_head),
                 (n - l.events_head) * sizeof(H3QueuedEvent));
    l.events.len = (n - l.events_head) * sizeof(H3QueuedEvent);
    l.events_head = 0;
}

// Builds the HeaderField array of a blob at `off` into delivered_fields.
const HeaderField* blob_fields(H3Layer& l, uint64_t off, uint64_t count) {
    if (count == 0) return nullptr;
    // There is one array for all events, so each call overwrites the fields of the event before.
    // Only its capacity matters here: len stays 0 while the entries are written.
    l.delivered_fields.len = 0;
    // Room for the array was reserved when the event was queued.
    auto* out = reinterpret_cast<HeaderField*>(l.delivered_fields.data);
    const uint8_t* blob = l.arena.data + off;
    const auto* rec = reinterpret_cast<const FieldRec*>(blob);
    for (uint64_t i = 0; i < count; i++) {
        out[i].name = ByteSpan(blob + rec[i].name_off, rec[i].name_len);
        out[i].value = ByteSpan(blob + rec[i].value_off, rec[i].value_len);
    }
    return out;
}

} // namespace

// ---- Lifetime -------------------------------------------------------------

H3Layer* h3_layer_create(const H3LayerConfig& config) {
    auto* l = new (std::nothrow) H3Layer();
    if (!l) return nullptr;
    l->is_client = config.is_client;
    l->local = config.settings;
    QpackDecoderLimits limits;
    limits.max_table_capacity = uint32_t(config.settings.qpack_max_table_capacity);
    limits.max_blocked_streams = uint32_t(config.settings.qpack_blocked_streams);
    limits.max_field_section_size = config.settings.max_field_section_size;
    // Null stands for a failed allocation and for a decoder that would not start alike. The
    // encoder is set up last, so this path has nothing of it to undo.
    if (!ok(qpack_decoder_init(l->decoder, limits))) {
        delete l;
        return nullptr;
    }
    qpack_encoder_init(l->encoder);
    return l;
}

void h3_layer_free(H3Layer* l) {
    if (!l) return;
    stream_map_free(l->streams);
    qpack_decoder_free(l->decoder);
    qpack_encoder_free(l->encoder);
    delete l;
}

void h3_layer_release_idle(H3Layer& l) {
    // Undelivered events still need the arena, and queued writes still point into out, so either
    // one keeps all the storage. Spans of the last delivered event end here too.
    if (l.events_head != event_count(l) || l.actions.len != 0) return;
    // The head has to go back to 0 with the emptied queue, or the unsigned count in
    // h3_pending_events would wrap.
    l.events_head = 0;
    for (ByteBuffer* b : {&l.events, &l.arena, &l.delivered_fields, &l.actions, &l.out,
                          &l.encoder_out, &l.section, &l.fields, &l.send_fields, &l.ids})
        buffer_free(*b);
    buffer_release_empty(l.decoder_out);
}

// ---- Failure -----------------------------------------------------------------

Error h3_connection_error(H3Layer& l, uint64_t code, const char* reason, Error cause) {
    // The first failure wins: later ones change nothing and get the first error back, so a QPACK
    // error after an out-of-memory failure still returns OutOfMemory. Callers see only OutOfMemory
    // or H3Error, and the precise kind stays in cause.
    if (!l.failed) {
        l.failed = true;
        l.cause = cause;
        l.error = cause == Error::OutOfMemory ? Error::OutOfMemory : Error::H3Error;
        l.error_code = code;
        l.error_reason = reason;
    }
    return l.error;
}

Error h3_fail_oom(H3Layer& l) {
    return h3_connection_error(l, kH3InternalError, "out of memory", Error::OutOfMemory);
}

Error h3_fail_qpack(H3Layer& l, Error kind) {
    switch (kind) {
    case Error::DecompressionFailed:
    case Error::BadIndex:
        return h3_connection_error(l, kQpackDecompressionFailed, "bad QPACK field section", kind);
    case Error::BlockedStreamLimit:
        return h3_connection_error(l, kQpackDecompressionFailed, "too many blocked QPACK streams",
                                   kind);
    case Error::EncoderStreamError:
        return h3_connection_error(l, kQpackEncoderStreamError, "bad QPACK encoder stream", kind);
    case Error::EncoderStreamTruncated:
        return h3_connection_error(l, kQpackEncoderStreamError,
                                   "QPACK encoder stream ended with a truncated instruction", kind);
    case Error::DecoderStreamError:
        return h3_connection_error(l, kQpackDecoderStreamError, "bad QPACK decoder stream", kind);
    case Error::DecoderStreamTruncated:
        return h3_connection_error(l, kQpackDecoderStreamError,
                                   "QPACK decoder stream ended with a truncated instruction", kind);
    default:
        // Any kind not listed above is reported as out of memory, so a new QPACK error needs a
        // case of its own.
        return h3_fail_oom(l);
    }
}

// ---- Actions -----------------------------------------------------------------

Error h3_emit_write(H3Layer& l, uint64_t stream_id, ByteSpan bytes) {
    if (bytes.len == 0) return Error::Ok;
    const size_t n = action_count(l);
    H3Action* last = n ? action_at(l, n - 1) : nullptr;
    // A write extends the last action only if that action's bytes end exactly where out ends. With
    // 40 bytes in out and a last write at offset 10 of length 30, 5 more bytes for the same stream
    // make it 35 long. Borrowed bytes lie outside out and cannot be extended.
    const bool join = last && last->kind == H3ActionKind::Write && last->stream_id == stream_id &&
                      !last->borrowed && last->out_off + last->bytes.len == l.out.len;
    // Room for the action comes before the bytes are appended, so a failure at either step leaves
    // both lengths as they were and push_action below cannot fail.
    if (!join && !buffer_reserve(l.actions, sizeof(H3Action))) return Error::OutOfMemory;
    const uint64_t off = l.out.len;
    if (!buffer_append(l.out, bytes.ptr, size_t(bytes.len))) return Error::OutOfMemory;
    if (join) {
        last->bytes.len += bytes.len;
        return Error::Ok;
    }
    H3Action* a = push_action(l); // room reserved above
    a->kind = H3ActionKind::Write;
    a->stream_id = stream_id;
    a->out_off = off;
    // Later appends may move out, so only the offset is kept for now; h3_take_actions fills in the
    // pointer.
    a->bytes = ByteSpan(static_cast<const uint8_t*>(nullptr), bytes.len);
    return Error::Ok;
}

// Queues the caller's bytes without copying them: they must stay valid and unchanged until the
// action has been carried out.
Error h3_emit_write_borrowed(H3Layer& l, uint64_t stream_id, ByteSpan bytes) {
    if (bytes.len == 0) return Error::Ok;
    H3Action* a = push_action(l);
    if (!a) return Error::OutOfMemory;
    a->kind = H3ActionKind::Write;
    a->stream_id = stream_id;
    a->bytes = bytes;
    a->borrowed = true;
    return Error::Ok;
}

Error h3_emit(H3Layer& l, H3ActionKind kind, uint64_t stream_id, uint64_t value) {
    H3Action* a = push_action(l);
    if (!a) return Error::OutOfMemory;
    a->kind = kind;
    a->stream_id = stream_id;
    a->value = value;
    return Error::Ok;
}

Error h3_credit(H3Layer& l, H3Stream& s, uint64_t n) {
    if (n == 0 || s.stopped) return Error::Ok;
    const size_t count = action_count(l);
    H3Action* last = count ? action_at(l, count - 1) : nullptr;
    // Only the very last action is merged, which keeps the order among actions: credits of 10 and
    // then 20 become one Consume of 30, unless something was queued between them.
    if (last && last->kind == H3ActionKind::Consume && last->stream_id == s.id) {
        last->value += n;
    } else if (!ok(h3_emit(l, H3ActionKind::Consume, s.id, n))) {
        return Error::OutOfMemory;
    }
    // Counted only once the action is in the list, so running out of memory leaves the total
    // unchanged.
    s.credited += n;
    return Error::Ok;
}

Error h3_take_actions(H3Layer& l, const H3Action** actions, size_t* count) {
    Error err = Error::Ok;
    if (!l.failed) {
        // This runs before the list is counted, so whatever the flush queues is handed out by the
        // same call. A failed layer skips it, but the actions it already holds are still returned.
        err = qpack_decoder_acknowledge_inserts(l.decoder, l.decoder_out);
        if (ok(err)) err = h3_flush_decoder_stream(l);
        if (!ok(err)) err = h3_fail_oom(l);
    }
    const size_t n = action_count(l);
    // The pointers set here hold until the next write is queued or h3_actions_done runs. Taking
    // does not clear the list: a second call before h3_actions_done returns the same actions
    // again.
    for (size_t i = 0; i < n; i++) {
        H3Action* a = action_at(l, i);
        if (a->kind == H3ActionKind::Write && !a->borrowed) a->bytes.ptr = l.out.data + a->out_off;
    }
    *actions = n ? action_at(l, 0) : nullptr;
    *count = n;
    return err;
}

void h3_actions_done(H3Layer& l) {
    // The list and out are emptied together because out_off counts from the start of out.
    l.actions.len = 0;
    l.out.len = 0;
    if (l.out.cap > kKeepCapacity) buffer_free(l.out);
}

// ---- Events --------------------------------------------------------------------

bool h3_arena_align(H3Layer& l) {
    static const uint8_t kZero[8] = {};
    // A length of 13 gives 3 bytes of padding; 16 gives 8, which the last mask turns into 0.
    const size_t pad = (8 - (l.arena.len & 7)) & 7;
    return buffer_append(l.arena, kZero, pad);
}

// Lays out zero padding up to an 8-byte boundary, then the count records, then names and values
// packed in order. All offsets are relative to the first record, so a blob can be moved as a
// whole. On failure the contents of dst and *off are untouched.
bool h3_put_field_blob(ByteBuffer& dst, const HeaderField* fields, size_t count, uint64_t* off) {
    static const uint8_t kZero[8] = {};
    const size_t pad = (8 - (dst.len & 7)) & 7;
    uint64_t bytes = 0;
    for (size_t i = 0; i < count; i++)
        bytes += fields[i].name.len + fields[i].value.len;
    // Everything is reserved at once, so the appends below cannot fail and their results go
    // unchecked. The bound keeps the size from overflowing size_t.
    if (bytes > SIZE_MAX / 4 ||
        !buffer_reserve(dst, pad + count * sizeof(FieldRec) + size_t(bytes)))
        return false;
    buffer_append(dst, kZero, pad);
    const size_t start = dst.len;
    // Steps over the record area, which is filled in one record at a time as each field's bytes
    // are placed.
    dst.len += count * sizeof(FieldRec);
    // Two fields, a: xy and bc: z, need 64 bytes of records, so the names start at 64 and 67 and
    // the values at 65 and 69.
    uint64_t pos = count * sizeof(FieldRec);
    for (size_t i = 0; i < count; i++) {
        FieldRec r;
        r.name_off = pos;
        r.name_len = fields[i].name.len;
        buffer_append(dst, fields[i].name);
        pos += r.name_len;
        r.value_off = pos;
        r.value_len = fields[i].value.len;
        buffer_append(dst, fields[i].value);
        pos += r.value_len;
        std::memcpy(dst.data + start + i * sizeof(FieldRec), &r, sizeof(r));
    }
    *off = start;
    return true;
}

H3QueuedEvent* h3_push_event(H3Layer& l, EventKind kind, uint64_t stream_id) {
    if (!buffer_reserve(l.events, sizeof(H3QueuedEvent))) return nullptr;
    auto* q = new (l.events.data + l.events.len) H3QueuedEvent();
    l.events.len += sizeof(H3QueuedEvent);
    q->kind = kind;
    q->stream_id = stream_id;
    // Right for a payload appended after this call. A caller that has already appended its bytes
    // must set base itself, as h3_queue_data does.
    q->base = l.arena.len;
    return q;
}

Error h3_queue_data(H3Layer& l, uint64_t stream_id, ByteSpan bytes) {
    if (bytes.len == 0) return Error::Ok;
    const size_t n = event_count(l);
    // An event already handed out is never extended: its length was copied out, so the added bytes
    // would never be delivered.
    H3QueuedEvent* last = n > l.events_head ? event_at(l, n - 1) : nullptr;
    // The bytes must also be contiguous: a last event with base 100 and length 50 takes 20 more
    // only while the arena is 150 long.
    const bool join = last && last->kind == EventKind::Data && last->stream_id == stream_id &&
                      last->base + last->len == l.arena.len;
    if (!join && !buffer_reserve(l.events, sizeof(H3QueuedEvent))) return Error::OutOfMemory;
    if (bytes.len > SIZE_MAX / 4 || !buffer_append(l.arena, bytes.ptr, size_t(bytes.len)))
        return Error::OutOfMemory;
    if (join) {
        last->len += bytes.len;
        return Error::Ok;
    }
    H3QueuedEvent* q = h3_push_event(l, EventKind::Data, stream_id); // room reserved above
    q->base = l.arena.len - bytes.len;
    q->len = bytes.len;
    return Error::Ok;
}

Error h3_next_event(H3Layer& l, EngineEvent* out) {
    // Ends the life of the spans from the previous event, so the caller must be finished with them
    // before asking for the next.
    release_delivered(l);
    *out = EngineEvent();
    if (l.events_head == event_count(l)) return Error::Ok; // NeedData
    // Advancing the head marks the event delivered, but its arena bytes stay in place until the
    // next release, which is what keeps the spans below valid.
    const H3QueuedEvent q = *event_at(l, l.events_head++);
    out->kind = q.kind;
    out->stream_id = q.stream_id;
    const uint8_t* base = l.arena.data + q.base;
    switch (q.kind) {
    case EventKind::Request:
        out->method = ByteSpan(base + q.method_off, q.method_len);
        out->target = ByteSpan(base + q.target_off, q.target_len);
        // Path and query are views into the target, and query_off counts from the target's start:
        // for /a?b=1, a path_len of 2, query_off 3 and query_len 3 give /a and b=1.
        out->path = ByteSpan(base + q.target_off, q.path_len);
        out->query = ByteSpan(base + q.target_off + q.query_off, q.query_len);
        out->version = ByteSpan(kVersion3, 1);
        out->end_stream = q.end_stream;
        out->fields = blob_fields(l, q.base, q.count);
        out->field_count = q.count;
        break;
    case EventKind::Response:
        out->status = q.status;
        out->version = ByteSpan(kVersion3, 1);
        out->fields = blob_fields(l, q.base, q.count);
        out->field_count = q.count;
        break;
    case EventKind::Data:
        out->data = ByteSpan(base, q.len);
        break;
    case EventKind::EndOfMessage:
        out->fields = blob_fields(l, q.base, q.count);
        out->field_count = q.count;
        break;
    case EventKind::RstStream:
        out->error_code = q.code;
        break;
    case EventKind::GoAway:
        // The code field carries the id here. An HTTP/3 GOAWAY has no error code, hence the 0.
        out->last_stream_id = q.code;
        out->error_code = 0;
        break;
    case EventKind::Settings:
        // The pairs are read in place, so they must have been stored at an aligned arena offset.
        out->settings = reinterpret_cast<const SettingPair*>(base);
        out->settings_count = q.count;
        break;
    default:
        break;
    }
    return Error::Ok;
}

size_t h3_pending_events(const H3Layer& l) {
    return event_count(l) - l.events_head;
}

bool h3_input_allowed(const H3Layer& l) {
    // Counts events, not bytes: data pieces joined by h3_queue_data count once. Input is allowed
    // again when h3_next_event brings the count below the limit.
    return h3_pending_events(l) < kH3MaxQueuedEvents;
}

bool h3_stream_unconsumed(const H3Layer& l, uint64_t stream_id, uint64_t* out) {
    const H3Stream* s = stream_map_find(l.streams, stream_id);
    // Control and other non-request streams get the same answer as an unknown id, and *out is left
    // alone.
    if (!s || s->kind != H3StreamKind::Request) return false;
    *out = s->unconsumed;
    return true;
}

void h3_set_peer_bidi_limit(H3Layer& l, uint64_t count) {
    l.peer_bidi_limit = count;
}

// Called ahead of delivery so that blob_fields, which has no way to report failure, finds its room
// ready.
bool h3_reserve_delivered_fields(H3Layer& l, size_t count) {
    const size_t need = count * sizeof(HeaderField);
    if (l.delivered_fields.cap >= need) return true;
    // With len at 0 the reserve asks for need bytes in total, not on top of old content. Growing
    // may move the array, so a fields pointer handed out earlier ends here.
    l.delivered_fields.len = 0;
    return buffer_reserve(l.delivered_fields, need);
}

} // namespace velk
