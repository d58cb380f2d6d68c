// HTTP message mapping on request streams (RFC 9114 §4.1): received heads
// and trailers validated with the field rules of common/fields.h and turned
// into events, content-length accounting, bodiless responses (HEAD, 204,
// 304), interim responses, and the checks of outgoing sections.
#include "common/fields.h"
#include "http3/engine.h"

namespace velk {

namespace {

// Copies decoded fields into the layer's array, which the validators
// compact in place. Null when out of memory.
HeaderField* mutable_fields(H3Layer& l, const HeaderField* f, size_t n) {
    l.fields.len = 0;
    if (n == 0) return reinterpret_cast<HeaderField*>(l.fields.data);
    if (!buffer_append(l.fields, f, n * sizeof(HeaderField))) return nullptr;
    return reinterpret_cast<HeaderField*>(l.fields.data);
}

// Appends bytes to the arena and returns their offset from `base`.
bool arena_put(H3Layer& l, ByteSpan bytes, uint64_t base, uint64_t* off) {
    *off = l.arena.len - base;
    return buffer_append(l.arena, bytes);
}

Error queue_request(H3Layer& l, H3Stream& s, const RequestHead& head, const HeaderField* f,
                    size_t n, bool end_stream) {
    uint64_t blob = 0;
    if (!h3_reserve_delivered_fields(l, n) || !h3_put_field_blob(l.arena, f, n, &blob))
        return h3_fail_oom(l);
    H3QueuedEvent* q = h3_push_event(l, EventKind::Request, s.id);
    if (!q) return h3_fail_oom(l);
    q->base = blob;
    q->count = n;
    q->end_stream = end_stream;
    q->method_len = head.method.len;
    q->target_len = head.target.len;
    q->path_len = head.path.len;
    q->query_len = head.query.len;
    q->query_off = head.query.len ? uint64_t(head.query.ptr - head.target.ptr) : 0;
    if (!arena_put(l, head.method, blob, &q->method_off) ||
        !arena_put(l, head.target, blob, &q->target_off))
        return h3_fail_oom(l);
    return Error::Ok;
}

Error on_request_head(H3Layer& l, H3Stream& s, HeaderField* f, size_t n, bool at_end) {
    RequestHead head;
    if (!ok(validate_request_head(f, &n, FieldProtocol::Http3, &head)))
        return h3_stream_error(l, s, kH3MessageError);
    // RFC 9114 §4.1.2: a request ended by its head has no content.
    if (at_end && head.has_content_length && head.content_length != 0)
        return h3_stream_error(l, s, kH3MessageError);
    s.phase = H3RecvPhase::Body;
    s.has_content_length = head.has_content_length;
    s.content_length = head.content_length;
    s.request_is_head = head.is_head;
    s.reported = true;
    return queue_request(l, s, head, f, n, at_end);
}

Error on_response_head(H3Layer& l, H3Stream& s, HeaderField* f, size_t n) {
    ResponseHead head;
    if (!ok(validate_response_head(f, &n, FieldProtocol::Http3, &head)))
        return h3_stream_error(l, s, kH3MessageError);
    uint64_t blob = 0;
    if (!h3_reserve_delivered_fields(l, n) || !h3_put_field_blob(l.arena, f, n, &blob))
        return h3_fail_oom(l);
    H3QueuedEvent* q = h3_push_event(l, EventKind::Response, s.id);
    if (!q) return h3_fail_oom(l);
    q->base = blob;
    q->count = n;
    q->status = head.status;
    // RFC 9114 §4.1: interim responses precede the final one.
    if (head.status < 200) return Error::Ok;
    s.phase = H3RecvPhase::Body;
    s.has_content_length = head.has_content_length;
    s.content_length = head.content_length;
    // RFC 9110 §6.4.1: no content after HEAD, 204 or 304, whatever the
    // content-length says.
    s.no_body = s.request_is_head || head.status == 204 || head.status == 304;
    return Error::Ok;
}

Error on_trailers(H3Layer& l, H3Stream& s, const HeaderField* f, size_t n) {
    // RFC 9114 §4.1, RFC 9110 §6.5.1.
    if (!ok(validate_trailers(f, n, FieldProtocol::Http3)))
        return h3_stream_error(l, s, kH3MessageError);
    uint64_t off = 0;
    s.trailers.len = 0;
    if (!h3_put_field_blob(s.trailers, f, n, &off)) return h3_fail_oom(l);
    s.trailer_count = n;
    s.phase = H3RecvPhase::Trailers;
    return Error::Ok;
}

} // namespace

Error h3_on_section(H3Layer& l, H3Stream& s, const HeaderField* fields, size_t count, bool at_end) {
    HeaderField* f = mutable_fields(l, fields, count);
    if (!f) return h3_fail_oom(l);
    if (s.phase == H3RecvPhase::Body) return on_trailers(l, s, f, count);
    return l.is_client ? on_response_head(l, s, f, count) : on_request_head(l, s, f, count, at_end);
}

Error h3_on_message_end(H3Layer& l, H3Stream& s) {
    // RFC 9114 §4.1: a request stream that ends without a head is
    // incomplete; a response stream without a final response is malformed.
    if (s.phase == H3RecvPhase::AwaitingHead)
        return h3_stream_error(l, s, l.is_client ? kH3MessageError : kH3RequestIncomplete);
    // RFC 9114 §4.1.2: the content must match a declared length.
    if (!s.no_body && s.has_content_length && s.content_length != s.body_received)
        return h3_stream_error(l, s, kH3MessageError);
    uint64_t base = l.arena.len;
    if (s.trailers.len) {
        if (!h3_arena_align(l)) return h3_fail_oom(l);
        base = l.arena.len;
        if (!buffer_append(l.arena, s.trailers.span())) return h3_fail_oom(l);
    }
    H3QueuedEvent* q = h3_push_event(l, EventKind::EndOfMessage, s.id);
    if (!q) return h3_fail_oom(l);
    q->base = base;
    q->count = s.trailer_count;
    if (!h3_reserve_delivered_fields(l, size_t(q->count))) return h3_fail_oom(l);
    buffer_free(s.trailers);
    s.phase = H3RecvPhase::Delivered;
    return Error::Ok;
}

Error h3_check_outgoing(const HeaderField* fields, size_t count, bool trailers, bool* has_cl,
                        uint64_t* cl) {
    *has_cl = false;
    *cl = 0;
    for (size_t i = 0; i < count; i++) {
        const HeaderField& f = fields[i];
        if (!ok(check_outgoing_field(f.name, f.value, FieldProtocol::Http3))) return Error::H3Error;
        if (trailers && !trailer_allowed(f.name)) return Error::H3Error;
        if (span_eq(f.name, "content-length")) {
            uint64_t v = 0;
            if (!parse_content_length(f.value, v) || (*has_cl && *cl != v)) return Error::H3Error;
            *has_cl = true;
            *cl = v;
        }
    }
    return Error::Ok;
}

} // namespace velk
