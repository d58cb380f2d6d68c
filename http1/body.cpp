// Body decoding (RFC 9112 §6, §7): Content-Length bodies, the chunked
// decoder with its trailer section, and close-delimited bodies. Body bytes
// leave as spans into the input buffer; a chunk that arrives in pieces gives
// one data event per piece and chunks never merge.
#include "common/fields.h"
#include "http1/chars.h"
#include "http1/internal.h"

#include <cstdlib>

namespace velk {

namespace {

// Turns the bytes after a message head into events, one event per call of h1_body_step, which
// switches on the engine's parser state. Chunked bodies go down two more levels: chunk_step walks
// the chunk grammar over raw bytes without touching the engine, and chunked_step advances the
// input by what was used and turns the steps into events or stored trailers. Every framing ends in
// BodyDone, where the single EndOfMessage event is made. Position and remaining counts live in the
// engine, so a body can stop at any byte and resume when more input comes.
enum class StepKind : uint8_t { Data, TrailerLine, End, Need };

// The span is set for Data and TrailerLine only, and borrows from the bytes given to chunk_step.
struct Step {
    StepKind kind;
    ByteSpan span;
};

// Parses a chunk-size line: 1 to 16 hex digits, optionally ";" and
// extension text of field-value bytes (RFC 9112 §7.1.1). No whitespace.
Error parse_chunk_size(ByteSpan line, uint64_t& size) {
    // Also refuses a line that starts with ";", so an extension cannot stand without a size.
    if (line.len == 0 || !is_hex(line.ptr[0])) return Error::InvalidChunk;
    uint64_t v = 0, i = 0;
    for (; i < line.len && line.ptr[i] != ';'; i++) {
        uint8_t c = line.ptr[i];
        // Sixteen digits fill 64 bits exactly, so refusing a seventeenth keeps the shift below
        // from losing high bits. Leading zeros count as digits.
        if (!is_hex(c) || i == 16) return Error::InvalidChunk;
        // Setting bit 0x20 folds upper case to lower: for "1A", "A" becomes "a" and gives 10, so v
        // goes from 1 to 26.
        uint64_t d = c <= '9' ? uint64_t(c - '0') : uint64_t((c | 0x20) - 'a' + 10);
        v = (v << 4) | d;
    }
    if (i < line.len) {
        ByteSpan ext = line.from(i + 1);
        // An empty extension passes, as in "5;", since both lengths are 0.
        if (scan_value(ext.ptr, ext.len) != ext.len) return Error::InvalidChunk;
    }
    size = v;
    return Error::Ok;
}

// One decoder step over p[0..n); `used` is what the step consumed.
Error chunk_step(ChunkDecoder& d, const uint8_t* p, uint64_t n, uint64_t& used, Step& out) {
    // Grows over several phases in one call. A Need may therefore still report consumed bytes,
    // such as the CRLF after a chunk when the next size line is incomplete.
    used = 0;
    for (;;) {
        switch (d.phase) {
        case ChunkPhase::SizeLine: {
            ByteSpan line;
            uint64_t u = 0;
            LineRead r = read_line(p + used, n - used, d.line_scan, d.line_limit, line, u);
            // The partial line is not counted in used, so it stays in the input and is presented
            // again with more bytes behind it.
            if (r == LineRead::Need) {
                out.kind = StepKind::Need;
                return Error::Ok;
            }
            if (r != LineRead::Line) return Error::InvalidChunk;
            uint64_t size = 0;
            Error err = parse_chunk_size(line, size);
            if (!ok(err)) return err;
            used += u;
            if (size == 0) {
                // The zero-size chunk has no data and no CRLF of its own; the trailer section
                // follows its line directly.
                d.phase = ChunkPhase::Trailers;
            } else {
                d.phase = ChunkPhase::ChunkData;
                d.chunk_remaining = size;
            }
            continue;
        }
        case ChunkPhase::ChunkData: {
            if (d.chunk_remaining == 0) {
                d.phase = ChunkPhase::ChunkEnd;
                continue;
            }
            uint64_t avail = n - used;
            if (avail == 0) {
                out.kind = StepKind::Need;
                return Error::Ok;
            }
            uint64_t take = avail < d.chunk_remaining ? avail : d.chunk_remaining;
            out.kind = StepKind::Data;
            out.span = ByteSpan(p + used, take);
            used += take;
            d.chunk_remaining -= take;
            return Error::Ok;
        }
        case ChunkPhase::ChunkEnd: {
            uint64_t avail = n - used;
            // A lone CR may still become CRLF, so it waits. Any other single byte fails at once
            // below, where the short-circuit keeps p[used + 1] from being read.
            if (avail == 0 || (avail == 1 && p[used] == '\r')) {
                out.kind = StepKind::Need;
                return Error::Ok;
            }
            if (p[used] != '\r' || p[used + 1] != '\n') return Error::InvalidChunk;
            used += 2;
            d.phase = ChunkPhase::SizeLine;
            continue;
        }
        case ChunkPhase::Trailers: {
            ByteSpan line;
            uint64_t u = 0;
            LineRead r = read_line(p + used, n - used, d.line_scan, d.line_limit, line, u);
            if (r == LineRead::Need) {
                out.kind = StepKind::Need;
                return Error::Ok;
            }
            if (r != LineRead::Line) return Error::InvalidChunk;
            used += u;
            // An empty line closes the trailer section, and with it the body.
            if (line.len) {
                out.kind = StepKind::TrailerLine;
                out.span = line;
                return Error::Ok;
            }
            d.phase = ChunkPhase::Done;
            out.kind = StepKind::End;
            return Error::Ok;
        }
        case ChunkPhase::Done:
            // Reached again after the end, this repeats End and consumes nothing.
            out.kind = StepKind::End;
            return Error::Ok;
        }
    }
}

// Capacity goes 0, 8, 16 and so on. When realloc fails the old block and the counts are left as
// they were.
bool slots_push(TrailerSlots& s, TrailerSlot v) {
    if (s.len == s.cap) {
        uint64_t ncap = s.cap ? s.cap * 2 : 8;
        void* p = std::realloc(s.items, ncap * sizeof(TrailerSlot));
        if (!p) return false;
        s.items = static_cast<TrailerSlot*>(p);
        s.cap = ncap;
    }
    s.items[s.len++] = v;
    return true;
}

// Stores one trailer line: limits first, then a copy and its field slot.
Error store_trailer(Http1Engine& e, ByteSpan line) {
    if (e.trailer_index.len >= e.limits.max_trailer_fields) return Error::MessageTooLong;
    // Counts the whole line, name, separator and whitespace included, before it is parsed. A total
    // equal to the limit still passes.
    e.trailer_total += line.len;
    if (e.trailer_total > e.limits.max_trailer_bytes) return Error::MessageTooLong;
    HeaderField f;
    Error err = parse_field_line(line, f);
    if (!ok(err)) return err;
    // RFC 9110 §6.5.1: framing, routing and control fields are not trailers.
    if (!trailer_allowed(f.name)) return Error::InvalidHeader;
    uint64_t off = e.trailer_bytes.len;
    if (!buffer_append(e.trailer_bytes, line)) return Error::MessageTooLong;
    // Offsets, not pointers, because a later append may move trailer_bytes. With 10 bytes already
    // stored, a value that starts 3 bytes into its line gets value_off 13.
    TrailerSlot s{off + uint64_t(f.name.ptr - line.ptr), f.name.len,
                  off + uint64_t(f.value.ptr - line.ptr), f.value.len};
    if (!slots_push(e.trailer_index, s)) return Error::MessageTooLong;
    return Error::Ok;
}

// Builds the trailer field array from the slots, now that trailer_bytes no
// longer moves.
Error resolve_trailers(Http1Engine& e) {
    // Stays 0 until the array is filled, so a failed reserve leaves no stale fields visible.
    e.trailer_fields.len = 0;
    if (!field_array_reserve(e.trailer_fields, e.trailer_index.len)) return Error::MessageTooLong;
    const uint8_t* b = e.trailer_bytes.data;
    for (uint64_t i = 0; i < e.trailer_index.len; i++) {
        const TrailerSlot& s = e.trailer_index.items[i];
        e.trailer_fields.items[i] = HeaderField{ByteSpan(b + s.name_off, s.name_len),
                                                ByteSpan(b + s.value_off, s.value_len)};
    }
    e.trailer_fields.len = e.trailer_index.len;
    return Error::Ok;
}

// Trailer lines loop on without an event. An Ok return with the state at BodyDone means no event
// was written, and h1_body_step goes on to make one.
Error chunked_step(Http1Engine& e, EngineEvent& ev) {
    for (;;) {
        const uint8_t* p = e.input.data + e.consumed;
        uint64_t n = e.input.len - e.consumed;
        uint64_t used = 0;
        Step s{StepKind::Need, ByteSpan()};
        Error err = chunk_step(e.chunk, p, n, used, s);
        if (!ok(err)) return h1_fail(e, err);
        // Comes before the switch so that every kind of step, Need included, keeps its progress.
        // The spans stay usable because only the offset moves, not the bytes.
        e.consumed += used;
        switch (s.kind) {
        case StepKind::Data:
            ev.kind = EventKind::Data;
            ev.data = s.span;
            return Error::Ok;
        case StepKind::TrailerLine:
            err = store_trailer(e, s.span);
            if (!ok(err)) return h1_fail(e, err);
            continue;
        case StepKind::End:
            err = resolve_trailers(e);
            if (!ok(err)) return h1_fail(e, err);
            e.state = ParserState::BodyDone;
            return Error::Ok;
        case StepKind::Need:
            // Input that ends before the last chunk and its trailer section is a truncated body,
            // not a finished one.
            if (e.eof) return h1_fail(e, Error::ProtocolError);
            ev.kind = EventKind::NeedData;
            return Error::Ok;
        }
    }
}

} // namespace

// Clears lengths only, so the allocations serve the next message. Without it, that message's
// EndOfMessage would carry the old trailers, whatever its framing.
void h1_trailers_reset(Http1Engine& e) {
    e.trailer_fields.len = 0;
    e.trailer_bytes.len = 0;
    e.trailer_index.len = 0;
    e.trailer_total = 0;
}

Error h1_body_step(Http1Engine& e, EngineEvent& ev) {
    for (;;) {
        uint64_t avail = e.input.len - e.consumed;
        switch (e.state) {
        case ParserState::ContentLengthBody:
            // A length of 0 ends here without a Data event and without waiting for input.
            if (e.content_remaining == 0) {
                e.state = ParserState::BodyDone;
                continue;
            }
            if (avail) {
                // Bytes past the body stay unconsumed: with 6 remaining and 20 available, 6 are
                // taken and 14 are left.
                uint64_t take = avail < e.content_remaining ? avail : e.content_remaining;
                ev.kind = EventKind::Data;
                ev.data = ByteSpan(e.input.data + e.consumed, take);
                e.consumed += take;
                e.content_remaining -= take;
                return Error::Ok;
            }
            if (e.eof) return h1_fail(e, Error::ProtocolError);
            ev.kind = EventKind::NeedData;
            return Error::Ok;
        case ParserState::ChunkedBody: {
            Error err = chunked_step(e, ev);
            // Leaves with the event or error, unless the body just ended, in which case the loop
            // runs BodyDone in the same call.
            if (!ok(err) || e.state != ParserState::BodyDone) return err;
            continue;
        }
        case ParserState::CloseDelimitedBody:
            if (avail) {
                ev.kind = EventKind::Data;
                ev.data = ByteSpan(e.input.data + e.consumed, avail);
                e.consumed += avail;
                return Error::Ok;
            }
            // Here the end of input is the normal end of the body. It is checked after avail, so
            // buffered bytes are delivered first.
            if (e.eof) {
                e.state = ParserState::BodyDone;
                continue;
            }
            ev.kind = EventKind::NeedData;
            return Error::Ok;
        case ParserState::BodyDone:
            // Moving on first makes EndOfMessage appear once; a further call falls to the default
            // case.
            e.state = ParserState::MessageDone;
            ev.kind = EventKind::EndOfMessage;
            ev.fields = e.trailer_fields.items;
            ev.field_count = e.trailer_fields.len;
            return Error::Ok;
        default:
            ev.kind = EventKind::NeedData;
            return Error::Ok;
        }
    }
}

} // namespace velk
