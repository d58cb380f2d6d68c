// QPACK decoding (RFC 9204 §3, §4.3, §4.5). Field sections are decoded into a
// per-section arena: every name and value is copied once. While a section is
// being decoded fields are recorded as arena offsets, because appending to the
// arena may move it; the HeaderField spans are built after the last line.
//
// Encoder-stream instructions are parsed whole before anything is applied, so
// an instruction cut off by the end of a delivery changes nothing and is kept
// in `pending` until the rest arrives.
#include "http3/qpack_decoder.h"

#include "common/copy.h"
#include "common/prefix_int.h"
#include "common/string_literal.h"
#include "http3/qpack_instructions.h"

#include <cstring>
#include <new>

namespace velk {

namespace {

constexpr uint64_t kParkHead = 16; // Required Insert Count + length before each parked section
constexpr uint64_t kTrailersBit = uint64_t(1) << 63; // in the length word

// The longest coded string an insert may carry: Huffman codes are at most 30
// bits, so more than 4 * capacity + 1 coded bytes always decode to more than
// the capacity, which no entry may exceed (RFC 9204 §3.2.2).
uint64_t max_coded_string(const QpackDecoder& d) {
    return 4 * uint64_t(d.limits.max_table_capacity) + 1;
}

// Makes room for n more bytes; arena offsets must stay below 2^32.
bool arena_reserve(ByteBuffer& a, uint64_t n) {
    if (n > UINT32_MAX || a.len + n > UINT32_MAX) return false;
    if (n <= a.cap - a.len) return true;
    return buffer_reserve(a, size_t(n));
}

// Appends bytes to the arena; the field records keep offsets.
Error arena_put(ByteBuffer& a, ByteSpan s, uint32_t& off) {
    if (!arena_reserve(a, s.len)) return Error::OutOfMemory;
    off = uint32_t(a.len);
    copy_short(a.data + a.len, s.ptr, size_t(s.len));
    a.len += size_t(s.len);
    return Error::Ok;
}

// Decodes a string literal into the arena. Every coding fault inside a
// complete section is DecompressionFailed; a raw string longer than the
// section size limit is SectionTooLarge at once (a Huffman-coded one is
// judged by its decoded length, with its field).
Error arena_string(QpackDecoder& d, const uint8_t*& p, const uint8_t* end, unsigned prefix_bits,
                   uint32_t& off, uint32_t& len) {
    StringLiteral s;
    if (!ok(read_string_literal(p, end, prefix_bits, s))) return Error::DecompressionFailed;
    if (!s.huffman) {
        if (s.bytes.len > d.limits.max_field_section_size) return Error::SectionTooLarge;
        if (Error e = arena_put(d.arena, s.bytes, off); !ok(e)) return e;
        len = uint32_t(s.bytes.len);
        return Error::Ok;
    }
    if (!arena_reserve(d.arena, string_literal_decoded_max(s))) return Error::OutOfMemory;
    size_t n = 0;
    if (!ok(decode_string_literal(s, d.arena.data + d.arena.len, &n)))
        return Error::DecompressionFailed;
    off = uint32_t(d.arena.len);
    len = uint32_t(n);
    d.arena.len += n;
    return Error::Ok;
}

Error read_int(const uint8_t*& p, const uint8_t* end, unsigned prefix_bits, uint64_t& v) {
    return ok(decode_prefixed_integer(p, end, prefix_bits, v)) ? Error::Ok
                                                               : Error::DecompressionFailed;
}

// Copies the name (and the value when `with_value`) of dynamic entry `abs`
// into the arena. RFC 9204 §2.2.3: an entry at or above the Required Insert
// Count, or one already evicted, is an invalid reference.
Error copy_dynamic(QpackDecoder& d, uint64_t abs, uint64_t ric, bool with_value, FieldRef& ref) {
    if (abs >= ric) return Error::BadIndex;
    const FieldTableEntry* e = qpack_table_entry(d.table, abs);
    if (!e) return Error::BadIndex;
    const uint32_t value_len = with_value ? e->value_len : 0;
    if (!arena_reserve(d.arena, uint64_t(e->name_len) + value_len)) return Error::OutOfMemory;
    ref.name_off = uint32_t(d.arena.len);
    ref.name_len = e->name_len;
    ref.value_off = ref.name_off + e->name_len;
    ref.value_len = value_len;
    field_table_copy(d.table.t, *e, d.arena.data + d.arena.len,
                     with_value ? d.arena.data + d.arena.len + e->name_len : nullptr);
    d.arena.len += size_t(e->name_len) + value_len;
    return Error::Ok;
}

// RFC 9204 §3.1: static indices run 0..98.
Error copy_static(QpackDecoder& d, uint64_t index, bool with_value, FieldRef& ref) {
    if (index >= kQpackStaticCount) return Error::BadIndex;
    if (Error e = arena_put(d.arena, qpack_static_name(index), ref.name_off); !ok(e)) return e;
    ref.name_len = kQpackStaticTable[index].name_len;
    if (!with_value) return Error::Ok;
    ref.value_len = kQpackStaticTable[index].value_len;
    return arena_put(d.arena, qpack_static_value(index), ref.value_off);
}

// RFC 9204 §4.5.1: the section prefix. Reads Required Insert Count and Base.
Error read_prefix(const QpackDecoder& d, const uint8_t*& p, const uint8_t* end, uint64_t* ric,
                  uint64_t* base) {
    uint64_t enc = 0, delta = 0;
    if (Error e = read_int(p, end, 8, enc); !ok(e)) return e;
    if (Error e = qpack_decode_ric(enc, d.max_entries, d.table.insert_count, ric); !ok(e)) return e;
    if (p >= end) return Error::DecompressionFailed;
    const bool sign = (*p & 0x80) != 0;
    if (Error e = read_int(p, end, 7, delta); !ok(e)) return e;
    if (!sign) {
        if (delta > UINT64_MAX - *ric) return Error::DecompressionFailed;
        *base = *ric + delta;
    } else {
        // RFC 9204 §4.5.1.2: Base may not be negative.
        if (delta >= *ric) return Error::DecompressionFailed;
        *base = *ric - delta - 1;
    }
    return Error::Ok;
}

// Decodes the field lines after the prefix (RFC 9204 §4.5.2 to §4.5.6).
Error decode_lines(QpackDecoder& d, const uint8_t* p, const uint8_t* end, uint64_t ric,
                   uint64_t base) {
    d.arena.len = 0;
    d.refs.len = 0;
    uint64_t size = 0;
    while (p < end) {
        const uint8_t b = *p;
        FieldRef ref{};
        uint64_t index = 0;
        if (b & 0x80) {
            // Indexed field line: 1 T index(6+).
            if (Error e = read_int(p, end, 6, index); !ok(e)) return e;
            if (b & 0x40) {
                if (Error e = copy_static(d, index, true, ref); !ok(e)) return e;
            } else {
                if (index >= base) return Error::BadIndex;
                if (Error e = copy_dynamic(d, base - 1 - index, ric, true, ref); !ok(e)) return e;
            }
        } else if (b & 0x40) {
            // Literal with name reference: 0 1 N T index(4+), value.
            if (Error e = read_int(p, end, 4, index); !ok(e)) return e;
            if (b & 0x10) {
                if (Error e = copy_static(d, index, false, ref); !ok(e)) return e;
            } else {
                if (index >= base) return Error::BadIndex;
                if (Error e = copy_dynamic(d, base - 1 - index, ric, false, ref); !ok(e)) return e;
            }
            if (Error e = arena_string(d, p, end, 7, ref.value_off, ref.value_len); !ok(e))
                return e;
        } else if (b & 0x20) {
            // Literal with literal name: 0 0 1 N H length(3+), name, value.
            if (Error e = arena_string(d, p, end, 3, ref.name_off, ref.name_len); !ok(e)) return e;
            if (Error e = arena_string(d, p, end, 7, ref.value_off, ref.value_len); !ok(e))
                return e;
        } else if (b & 0x10) {
            // Indexed field line with post-Base index: 0 0 0 1 index(4+).
            if (Error e = read_int(p, end, 4, index); !ok(e)) return e;
            if (index >= UINT64_MAX - base) return Error::BadIndex;
            if (Error e = copy_dynamic(d, base + index, ric, true, ref); !ok(e)) return e;
        } else {
            // Literal with post-Base name reference: 0 0 0 0 N index(3+), value.
            if (Error e = read_int(p, end, 3, index); !ok(e)) return e;
            if (index >= UINT64_MAX - base) return Error::BadIndex;
            if (Error e = copy_dynamic(d, base + index, ric, false, ref); !ok(e)) return e;
            if (Error e = arena_string(d, p, end, 7, ref.value_off, ref.value_len); !ok(e))
                return e;
        }
        // RFC 9114 §4.2.2: the decoded section size counts 32 per field.
        size += uint64_t(ref.name_len) + ref.value_len + kFieldEntryOverhead;
        if (size > d.limits.max_field_section_size) return Error::SectionTooLarge;
        if (d.refs.cap - d.refs.len < sizeof ref && !buffer_reserve(d.refs, 64 * sizeof ref))
            return Error::OutOfMemory;
        std::memcpy(d.refs.data + d.refs.len, &ref, sizeof ref);
        d.refs.len += sizeof ref;
    }
    return Error::Ok;
}

// Decodes a section whose Required Insert Count has been reached, then
// acknowledges it when it referred to the table.
Error decode_ready(QpackDecoder& d, uint64_t stream_id, const uint8_t* p, const uint8_t* end,
                   uint64_t ric, uint64_t base, ByteBuffer& decoder_stream,
                   const HeaderField** fields, size_t* count) {
    if (Error e = decode_lines(d, p, end, ric, base); !ok(e)) return e;
    if (!field_refs_to_spans(d.arena, d.refs, d.spans, fields, count)) return Error::OutOfMemory;
    if (ric != 0) {
        // RFC 9204 §4.4.1: Section Acknowledgment, which also tells the
        // encoder that every insert up to the Required Insert Count arrived.
        if (!ok(encode_prefixed_integer(decoder_stream, stream_id, 7, 0x80)))
            return Error::OutOfMemory;
        if (ric > d.known_received) d.known_received = ric;
    }
    return Error::Ok;
}

QpackParkedStream* find_parked(QpackDecoder& d, uint64_t stream_id, uint32_t* slot) {
    for (uint32_t i = 0; i < d.parked_count; i++) {
        if (d.parked[i].stream_id == stream_id) {
            if (slot) *slot = i;
            return &d.parked[i];
        }
    }
    return nullptr;
}

void drop_parked(QpackDecoder& d, uint32_t slot) {
    for (uint32_t i = slot; i + 1 < d.parked_count; i++)
        d.parked[i] = static_cast<QpackParkedStream&&>(d.parked[i + 1]);
    d.parked_count--;
    buffer_free(d.parked[d.parked_count].bytes);
}

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Copies a blocked section behind the stream's parked ones (RFC 9204
// §2.1.2). A stream counts once against the blocked-streams limit however
// many of its sections wait, and its parked bytes (with a 16-byte head per
// section) stay within the maximum field section size: beyond it the
// section is SectionTooLarge, and nothing changes.
Error park(QpackDecoder& d, uint64_t stream_id, ByteSpan section, bool trailers, uint64_t ric) {
    QpackParkedStream* s = find_parked(d, stream_id, nullptr);
    const uint64_t have = s ? s->bytes.len : 0;
    if (have + kParkHead > d.limits.max_field_section_size ||
        section.len > d.limits.max_field_section_size - kParkHead - have)
        return Error::SectionTooLarge;
    if (!s) {
        // RFC 9204 §2.1.2: more blocked streams than announced is a
        // connection error.
        if (d.parked_count >= d.limits.max_blocked_streams) return Error::BlockedStreamLimit;
        // The slots exist from the first stream that blocks on.
        if (!d.parked) {
            d.parked = new (std::nothrow) QpackParkedStream[d.limits.max_blocked_streams];
            if (!d.parked) return Error::OutOfMemory;
        }
        s = &d.parked[d.parked_count];
        s->stream_id = stream_id;
        s->ric = ric;
        s->bytes.len = 0;
    }
    uint8_t head[kParkHead];
    const uint64_t len = section.len;
    const uint64_t len_flag = len | (trailers ? kTrailersBit : 0);
    std::memcpy(head, &ric, 8);
    std::memcpy(head + 8, &len_flag, 8);
    if (!buffer_reserve(s->bytes, size_t(kParkHead + len))) return Error::OutOfMemory;
    (void)buffer_append(s->bytes, head, kParkHead);
    (void)buffer_append(s->bytes, section);
    if (have == 0) d.parked_count++;
    return Error::Ok;
}

// --- Encoder-stream instructions (RFC 9204 §4.3) ---

// Reads one string of an instruction into the scratch buffer. Truncated
// passes through (more bytes may come); every other fault is an encoder
// stream error.
Error scratch_string(QpackDecoder& d, const uint8_t*& p, const uint8_t* end, unsigned prefix_bits,
                     uint64_t& off, uint64_t& len) {
    StringLiteral s;
    const Error e = read_string_literal(p, end, prefix_bits, s, max_coded_string(d));
    if (e == Error::Truncated) return e;
    if (!ok(e)) return Error::EncoderStreamError;
    if (!buffer_reserve(d.scratch, string_literal_decoded_max(s))) return Error::OutOfMemory;
    size_t n = 0;
    if (!ok(decode_string_literal(s, d.scratch.data + d.scratch.len, &n)))
        return Error::EncoderStreamError;
    off = d.scratch.len;
    len = n;
    d.scratch.len += n;
    return Error::Ok;
}

Error instruction_int(const uint8_t*& p, const uint8_t* end, unsigned prefix_bits, uint64_t& v) {
    const Error e = decode_prefixed_integer(p, end, prefix_bits, v);
    return e == Error::TooLarge ? Error::EncoderStreamError : e;
}

// The entry `relative` places back from the newest (RFC 9204 §3.2.5:
// relative indices on the encoder stream count from the last insert).
const FieldTableEntry* relative_entry(const QpackDecoder& d, uint64_t relative) {
    if (relative >= d.table.t.count) return nullptr;
    return &field_table_get(d.table.t, uint32_t(relative));
}

// Parses one instruction starting at p and applies it; p moves past it only
// on success. Returns Ok, Truncated (nothing applied), or an error.
Error apply_instruction(QpackDecoder& d, const uint8_t*& p, const uint8_t* end) {
    const uint8_t* q = p;
    const uint8_t b = *q;
    d.scratch.len = 0;
    ByteSpan name, value;
    uint64_t name_off = 0, name_len = 0, value_off = 0, value_len = 0;
    bool name_in_scratch = true;
    if (b & 0x80) {
        // Insert with name reference: 1 T index(6+), value.
        uint64_t index = 0;
        if (Error e = instruction_int(q, end, 6, index); !ok(e)) return e;
        if (b & 0x40) {
            if (index >= kQpackStaticCount) return Error::EncoderStreamError;
            name = qpack_static_name(index);
            name_in_scratch = false;
        } else {
            const FieldTableEntry* e = relative_entry(d, index);
            if (!e) return Error::EncoderStreamError;
            // The insert may evict the entry it names: copy the name first
            // (RFC 9204 §3.2.2).
            if (!buffer_reserve(d.scratch, e->name_len)) return Error::OutOfMemory;
            field_table_copy(d.table.t, *e, d.scratch.data, nullptr);
            name_len = e->name_len;
            d.scratch.len = e->name_len;
        }
        if (Error e = scratch_string(d, q, end, 7, value_off, value_len); !ok(e)) return e;
    } else if (b & 0x40) {
        // Insert with literal name: 0 1 H length(5+), name, value.
        if (Error e = scratch_string(d, q, end, 5, name_off, name_len); !ok(e)) return e;
        if (Error e = scratch_string(d, q, end, 7, value_off, value_len); !ok(e)) return e;
    } else if (b & 0x20) {
        // Set Dynamic Table Capacity: 0 0 1 capacity(5+).
        uint64_t capacity = 0;
        if (Error e = instruction_int(q, end, 5, capacity); !ok(e)) return e;
        // RFC 9204 §4.3.1: never above the announced maximum.
        if (capacity > d.limits.max_table_capacity) return Error::EncoderStreamError;
        // The table's storage is allocated when the encoder first uses it.
        if (capacity > 0 && !d.table.t.bytes) {
            if (Error e = qpack_table_init(d.table, d.limits.max_table_capacity, false); !ok(e))
                return e;
        }
        qpack_table_set_capacity(d.table, capacity);
        p = q;
        return Error::Ok;
    } else {
        // Duplicate: 0 0 0 index(5+).
        uint64_t index = 0;
        if (Error e = instruction_int(q, end, 5, index); !ok(e)) return e;
        const FieldTableEntry* e = relative_entry(d, index);
        if (!e) return Error::EncoderStreamError;
        // A live entry fits the capacity in force; the copy may evict it.
        if (!buffer_reserve(d.scratch, size_t(e->name_len) + e->value_len))
            return Error::OutOfMemory;
        qpack_table_duplicate(d.table, d.table.insert_count - 1 - index, d.scratch.data);
        p = q;
        return Error::Ok;
    }
    if (name_in_scratch) name = ByteSpan(d.scratch.data + name_off, name_len);
    value = ByteSpan(d.scratch.data + value_off, value_len);
    // RFC 9204 §3.2.2: an entry larger than the capacity is an error.
    if (name.len + value.len + kFieldEntryOverhead > d.table.t.max_size)
        return Error::EncoderStreamError;
    qpack_table_insert(d.table, name, value);
    p = q;
    return Error::Ok;
}

} // namespace

Error qpack_decoder_init(QpackDecoder& d, const QpackDecoderLimits& limits) {
    d.limits = limits;
    d.max_entries = limits.max_table_capacity / kFieldEntryOverhead;
    // Until the encoder sets a capacity the table holds nothing, so its
    // storage waits for that (most connections never use it).
    if (limits.capacity_starts_at_max && limits.max_table_capacity > 0) {
        if (Error e = qpack_table_init(d.table, limits.max_table_capacity, false); !ok(e)) return e;
        qpack_table_set_capacity(d.table, limits.max_table_capacity);
    }
    return Error::Ok;
}

void qpack_decoder_free(QpackDecoder& d) {
    qpack_table_free(d.table);
    delete[] d.parked;
    d.parked = nullptr;
    d.parked_count = 0;
    buffer_free(d.pending);
    buffer_free(d.arena);
    buffer_free(d.refs);
    buffer_free(d.spans);
    buffer_free(d.scratch);
}

uint64_t qpack_decoder_max_instruction(const QpackDecoder& d) {
    return 2 * (kPrefixIntMaxLen + max_coded_string(d));
}

Error qpack_decode_section(QpackDecoder& d, uint64_t stream_id, ByteSpan section, bool trailers,
                           ByteBuffer& decoder_stream, const HeaderField** fields, size_t* count) {
    const uint8_t* p = section.ptr;
    const uint8_t* end = section.ptr + section.len;
    uint64_t ric = 0, base = 0;
    if (Error e = read_prefix(d, p, end, &ric, &base); !ok(e)) return e;
    // RFC 9204 §2.2.1: sections of a stream are decoded in order, so one
    // arriving behind a parked section waits too.
    if (ric > d.table.insert_count || find_parked(d, stream_id, nullptr)) {
        if (Error e = park(d, stream_id, section, trailers, ric); !ok(e)) return e;
        return Error::Blocked;
    }
    return decode_ready(d, stream_id, p, end, ric, base, decoder_stream, fields, count);
}

bool qpack_decoder_next_unblocked(const QpackDecoder& d, uint64_t* stream_id) {
    for (uint32_t i = 0; i < d.parked_count; i++) {
        if (d.parked[i].ric <= d.table.insert_count) {
            *stream_id = d.parked[i].stream_id;
            return true;
        }
    }
    return false;
}

Error qpack_decoder_resume(QpackDecoder& d, uint64_t stream_id, ByteBuffer& decoder_stream,
                           const HeaderField** fields, size_t* count, bool* trailers) {
    uint32_t slot = 0;
    QpackParkedStream* s = find_parked(d, stream_id, &slot);
    if (!s) return Error::StreamStateError;
    if (s->ric > d.table.insert_count) return Error::Blocked;
    const uint8_t* rec = s->bytes.data;
    const uint64_t len_flag = load64(rec + 8);
    const uint64_t len = len_flag & ~kTrailersBit;
    const uint8_t* p = rec + kParkHead;
    const uint8_t* end = p + len;
    uint64_t ric = 0, base = 0;
    if (Error e = read_prefix(d, p, end, &ric, &base); !ok(e)) return e;
    // The wire value was reconstructed when the section arrived; the insert
    // count has grown since, so use the Required Insert Count recorded then.
    ric = s->ric;
    const Error e = decode_ready(d, stream_id, p, end, ric, base, decoder_stream, fields, count);
    // A section too large goes as a decoded one does (the caller abandons
    // the stream); after any other error the decoder is not used again.
    if (!ok(e) && e != Error::SectionTooLarge) return e;
    *trailers = (len_flag & kTrailersBit) != 0;
    buffer_consume(s->bytes, size_t(kParkHead + len));
    if (s->bytes.len == 0) {
        drop_parked(d, slot);
    } else {
        s->ric = load64(s->bytes.data);
    }
    return e;
}

Error qpack_on_encoder_stream(QpackDecoder& d, ByteSpan bytes) {
    return feed_instructions(
        d.pending, bytes, qpack_decoder_max_instruction(d), Error::EncoderStreamError,
        [&d](const uint8_t*& p, const uint8_t* end) { return apply_instruction(d, p, end); });
}

Error qpack_decoder_acknowledge_inserts(QpackDecoder& d, ByteBuffer& decoder_stream) {
    // RFC 9204 §4.4.3: Insert Count Increment for what no Section
    // Acknowledgment has covered.
    if (d.table.insert_count <= d.known_received) return Error::Ok;
    if (!ok(encode_prefixed_integer(decoder_stream, d.table.insert_count - d.known_received, 6,
                                    0x00)))
        return Error::OutOfMemory;
    d.known_received = d.table.insert_count;
    return Error::Ok;
}

Error qpack_decoder_encoder_stream_end(const QpackDecoder& d) {
    return d.pending.len ? Error::EncoderStreamTruncated : Error::Ok;
}

Error qpack_stream_abandoned(QpackDecoder& d, uint64_t stream_id, bool sections_unread,
                             ByteBuffer& decoder_stream) {
    uint32_t slot = 0;
    const bool had_parked = find_parked(d, stream_id, &slot) != nullptr;
    if (had_parked) drop_parked(d, slot);
    // RFC 9204 §4.4.2; a decoder that allows no dynamic table may omit it.
    if ((had_parked || sections_unread) && d.limits.max_table_capacity > 0) {
        if (!ok(encode_prefixed_integer(decoder_stream, stream_id, 6, 0x40)))
            return Error::OutOfMemory;
    }
    return Error::Ok;
}

} // namespace velk
