// The engine's lifecycle and message cycle: buffering received bytes (copied
// or retained by reference), dispatching the next-event step by state,
// delivering heads, starting the next keep-alive cycle, and handing back
// unconsumed bytes after an upgrade.
#include "http1/chars.h"
#include "http1/internal.h"

#include <cstdlib>
#include <cstring>

namespace velk {

namespace {

// Consumed bytes at the front before the buffer is compacted.
constexpr uint64_t kCompactAt = 65536;
// Smallest Content-Length delivery handed out as the caller's own object.
constexpr uint64_t kZeroCopyMin = 512;
// Smallest first receive split at the end of its head.
constexpr uint64_t kSplitHeadMin = 1024;

// Runs when at least 65536 consumed bytes make up half the buffer or more, so a move copies hardly
// more bytes than it frees. With 200000 bytes held, 70000 consumed changes nothing, while 120000
// consumed moves 80000 bytes to the front. The scan offsets are relative to `consumed` and survive
// the move; spans into `input` do not.
void compact(Http1Engine& e) {
    if (e.consumed >= kCompactAt && e.consumed >= e.input.len / 2) {
        uint64_t rest = e.input.len - e.consumed;
        if (rest) std::memmove(e.input.data, e.input.data + e.consumed, rest);
        e.input.len = rest;
        e.consumed = 0;
    }
}

void* retained_drop(Http1Engine& e) {
    void* owner = e.retained.owner;
    e.retained = RetainedInput{};
    return owner;
}

// Appends the retained bytes to the input buffer and drops them.
Error retained_flush(Http1Engine& e, H1Retain& r) {
    ByteSpan s(e.retained.ptr, e.retained.len);
    // The span is taken first because the drop clears the record. The handle is reported even if
    // the append then fails, so the caller can still release it. Callers check `retained.len`
    // beforehand, since an empty span would mark end of input.
    r.dropped = retained_drop(e);
    return h1_append(e, s);
}

// Offset just past the first blank line (an LF followed by CR LF or LF), or 0.
uint64_t head_end_offset(ByteSpan s) {
    // Zero can mean "none" because a match gives at least 2. In "A\r\n\r\nB" the first LF is at
    // index 2, the next two bytes are CR LF, and the result is 5.
    uint64_t i = 0;
    for (;;) {
        i += find_byte(s.ptr + i, s.len - i, '\n');
        if (i >= s.len) return 0;
        if (i + 1 < s.len && s.ptr[i + 1] == '\n') return i + 2;
        if (i + 2 < s.len && s.ptr[i + 1] == '\r' && s.ptr[i + 2] == '\n') return i + 3;
        i++;
    }
}

Error parse_step(Http1Engine& e, EngineEvent& ev) {
    switch (e.state) {
    case ParserState::Head:
        return h1_head_step(e, ev);
    case ParserState::Closed:
        ev.kind = EventKind::ConnectionClosed;
        return Error::Ok;
    case ParserState::Failed:
        return e.error;
    default:
        return h1_body_step(e, ev);
    }
}

// The parser wants data and retained input exists: deliver Content-Length
// body bytes straight from it, or move it into the input buffer and parse.
Error retained_step(Http1Engine& e, EngineEvent& ev, H1Retain& r) {
    RetainedInput& ri = e.retained;
    // Direct delivery needs an empty input buffer, because buffered bytes arrived earlier and must
    // be parsed first.
    if (e.consumed == e.input.len && e.state == ParserState::ContentLengthBody &&
        e.content_remaining > 0) {
        uint64_t n = ri.len < e.content_remaining ? ri.len : e.content_remaining;
        ev = EngineEvent{};
        ev.kind = EventKind::Data;
        ev.data = ByteSpan(ri.ptr, n);
        // The owner is passed on only when the event covers its entire contents: no head was split
        // off the front and no body end cuts it short.
        if (n >= kZeroCopyMin && n == ri.len && ri.ptr == ri.whole_ptr && ri.len == ri.whole_len)
            ev.data_owner = ri.owner;
        e.content_remaining -= n;
        if (e.content_remaining == 0) e.state = ParserState::BodyDone;
        // Bytes are left over only when the body ended inside the retained input. With 1000 body
        // bytes due and 1500 retained, the event takes 1000 and the other 500 go to the input
        // buffer for the parser.
        if (n < ri.len) {
            ri.ptr += n;
            ri.len -= n;
            if (e.state != ParserState::ContentLengthBody) {
                Error err = retained_flush(e, r);
                if (!ok(err)) {
                    ev = EngineEvent{};
                    return err;
                }
            }
        } else {
            // The event still points into the owner: the caller releases it
            // only after building the event.
            r.dropped = retained_drop(e);
        }
        return Error::Ok;
    }
    // Heads, chunk lines and partly buffered data need contiguous bytes in `input`. One more parse
    // is enough, as nothing is retained after the flush.
    Error err = retained_flush(e, r);
    if (!ok(err)) return err;
    ev = EngineEvent{};
    return parse_step(e, ev);
}

} // namespace

void h1_init(Http1Engine& e, bool is_client) {
    e.is_client = is_client;
    e.limits = H1Limits{};
    e.chunk = ChunkDecoder{};
    // The decoder holds its own copies of these limits, so they are set after `limits` and again
    // whenever `chunk` is reset.
    e.chunk.line_limit = e.limits.max_line;
    e.chunk.strict = e.limits.strict_line_endings;
    e.state = ParserState::Head;
}

void h1_free(Http1Engine& e) {
    buffer_free(e.input);
    field_array_free(e.fields);
    field_array_free(e.trailer_fields);
    buffer_free(e.trailer_bytes);
    std::free(e.trailer_index.items);
    e.trailer_index = TrailerSlots{};
    buffer_free(e.upgrade_value);
    buffer_free(e.out.bytes);
    e.consumed = 0;
}

Error h1_check_fits(Http1Engine& e, uint64_t n) {
    uint64_t unconsumed = e.input.len - e.consumed;
    // Testing `n` alone first keeps the subtraction from wrapping. With the limit at 8388608 and
    // 8388000 bytes unconsumed, 608 more fit and 609 fail.
    if (n > e.limits.max_buffered || unconsumed > e.limits.max_buffered - n)
        return h1_fail(e, Error::MessageTooLong);
    return Error::Ok;
}

Error h1_append(Http1Engine& e, ByteSpan data) {
    if (e.state == ParserState::Failed) return e.error;
    if (data.len == 0) {
        e.eof = true;
        return Error::Ok;
    }
    if (e.eof) return h1_fail(e, Error::ProtocolError);
    Error err = h1_check_fits(e, data.len);
    if (!ok(err)) return err;
    // A fully consumed buffer restarts at the front, which needs no move but overwrites bytes that
    // earlier spans pointed to.
    if (e.consumed == e.input.len && e.consumed != 0) e.input.len = e.consumed = 0;
    // Defined bytes behind the contents for the head scanners' block loads.
    if (!buffer_append_padded(e.input, data, kInputSlack)) return h1_fail(e, Error::MessageTooLong);
    return Error::Ok;
}

Error h1_receive(Http1Engine& e, ByteSpan data, void* owner, H1Retain& r) {
    r = H1Retain{};
    // Older bytes go in before anything else, including an end-of-input mark, after which
    // h1_append would refuse them.
    if (e.retained.len) {
        Error err = retained_flush(e, r);
        if (!ok(err)) return err;
    }
    if (data.len && e.eof) return Error::ProtocolError;
    // Retaining behind unconsumed bytes is ruled out here; such data is copied after them.
    if (owner && data.len && e.consumed == e.input.len) {
        if (e.state == ParserState::ContentLengthBody && e.content_remaining > 0) {
            Error err = h1_check_fits(e, data.len);
            if (!ok(err)) return err;
            e.retained = RetainedInput{owner, data.ptr, data.len, data.ptr, data.len};
            r.retained = true;
            return Error::Ok;
        }
        // Only the head is copied. Of 5000 bytes with a 200-byte head, 200 are appended and 4800
        // retained, while the whole span stays recorded as 5000. If no blank line is found,
        // everything is copied below.
        if (e.state == ParserState::Head && data.len >= kSplitHeadMin) {
            uint64_t n = head_end_offset(data);
            if (n) {
                Error err = h1_check_fits(e, data.len);
                if (!ok(err)) return err;
                err = h1_append(e, data.sub(0, n));
                if (!ok(err)) return err;
                if (n < data.len) {
                    err = h1_check_fits(e, data.len - n);
                    if (!ok(err)) return err;
                    e.retained =
                        RetainedInput{owner, data.ptr + n, data.len - n, data.ptr, data.len};
                    r.retained = true;
                }
                return Error::Ok;
            }
        }
    }
    return h1_append(e, data);
}

Error h1_next_event(Http1Engine& e, EngineEvent& ev, H1Retain& r) {
    r = H1Retain{};
    ev = EngineEvent{};
    compact(e);
    Error err = parse_step(e, ev);
    if (ok(err) && ev.kind == EventKind::NeedData && e.retained.len) err = retained_step(e, ev, r);
    if (!ok(err)) {
        // The length test keeps a handle already reported by retained_flush from being overwritten
        // with null.
        if (e.retained.len) r.dropped = retained_drop(e);
        if (!e.request_seen) e.last_method.len = 0;
        ev = EngineEvent{};
        return err;
    }
    return Error::Ok;
}

Error h1_deliver_head(Http1Engine& e, const EngineEvent& ev) {
    // The close flag and upgrade span count only while the parsed head is pending, so the flag is
    // read before it is cleared.
    bool pending = e.head_pending;
    e.head_pending = false;
    if (ev.kind == EventKind::Request) {
        e.request_seen = true;
        method_store(e.last_method, ev.method);
        e.should_close = pending && e.close_after_head;
        ByteSpan up = pending ? e.upgrade_span : ByteSpan();
        e.has_upgrade = false;
        e.upgrade_value.len = 0;
        if (up.len) {
            // The value is copied because the span does not outlast the pending head.
            if (!buffer_append(e.upgrade_value, up)) return Error::OutOfMemory;
            e.has_upgrade = true;
        }
    } else if (ev.kind == EventKind::Response && (ev.status >= 200 || ev.status == 101)) {
        // A response can only add a reason to close; one set earlier in the cycle stays.
        e.should_close = e.should_close || (pending && e.close_after_head);
    }
    return Error::Ok;
}

Error h1_start_next_cycle(Http1Engine& e) {
    // Buffered input, retained bytes, `eof` and `last_method` carry over, so pipelined bytes are
    // parsed next.
    if (e.state != ParserState::MessageDone) return Error::LocalProtocol;
    e.state = ParserState::Head;
    e.scan_pos = e.line_start = e.line_count = 0;
    e.fields.len = 0;
    h1_trailers_reset(e);
    e.content_remaining = 0;
    e.chunk = ChunkDecoder{};
    e.chunk.line_limit = e.limits.max_line;
    e.chunk.strict = e.limits.strict_line_endings;
    e.sent_method.len = 0;
    e.head_pending = false;
    e.request_seen = false;
    e.should_close = false;
    e.has_upgrade = false;
    e.upgrade_value.len = 0;
    e.upgrade_span = ByteSpan();
    return Error::Ok;
}

uint64_t h1_trailing_size(const Http1Engine& e) {
    return (e.input.len - e.consumed) + e.retained.len;
}

void* h1_take_trailing(Http1Engine& e, uint8_t* dst) {
    uint64_t buffered = e.input.len - e.consumed;
    // Buffered bytes were received before retained ones, so they come first: 30 buffered and 4000
    // retained land at offsets 0 and 30.
    if (buffered) std::memcpy(dst, e.input.data + e.consumed, buffered);
    if (e.retained.len) std::memcpy(dst + buffered, e.retained.ptr, e.retained.len);
    e.input.len = e.consumed = 0;
    // A head being located restarts from nothing; a chunk line likewise.
    e.scan_pos = e.line_start = e.line_count = 0;
    e.chunk.line_scan = 0;
    return retained_drop(e);
}

void* h1_retained_take(Http1Engine& e) {
    return retained_drop(e);
}

} // namespace velk
