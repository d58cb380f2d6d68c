// HPACK block decoding (RFC 7541 §6). Every name and value is copied once
// into the per-block arena. While the block is being decoded the fields are
// recorded as arena offsets, because appending to the arena may move it; the
// HeaderField spans are built only when the whole block has been decoded.
#include "http2/hpack_decoder.h"

#include "common/prefix_int.h"
#include "common/string_literal.h"

#include <cstring>

namespace velk {

Error hpack_decoder_init(HpackDecoder& d, uint32_t max_table_size) {
    if (Error e = field_table_init(d.table, max_table_size); !ok(e)) return e;
    d.allowed_max = max_table_size;
    d.update_required = false;
    d.max_header_list_size = kHpackMaxHeaderListSize;
    return Error::Ok;
}

void hpack_decoder_free(HpackDecoder& d) {
    field_table_free(d.table);
    buffer_free(d.arena);
    buffer_free(d.refs);
    buffer_free(d.spans);
}

Error hpack_decoder_set_allowed_max(HpackDecoder& d, uint32_t allowed_max) {
    if (allowed_max > d.table.capacity) return Error::TooLarge;
    d.allowed_max = allowed_max;
    if (allowed_max < d.table.max_size) d.update_required = true;
    return Error::Ok;
}

namespace {

struct Reader {
    const uint8_t* p;
    const uint8_t* end;
};

// A prefixed integer inside a complete block: running out of bytes and
// overflowing 64 bits are both coding faults.
Error read_int(Reader& r, unsigned prefix_bits, uint64_t& out) {
    return ok(decode_prefixed_integer(r.p, r.end, prefix_bits, out)) ? Error::Ok
                                                                     : Error::CompressionError;
}

// Appends n bytes of room to the arena; offsets must stay below 2^32.
bool arena_reserve(ByteBuffer& a, uint64_t n) {
    if (n > UINT32_MAX || a.len + n > UINT32_MAX) return false;
    return buffer_reserve(a, size_t(n));
}

// RFC 7541 §5.2: a string literal, copied (or Huffman decoded) into the arena.
Error read_string(Reader& r, ByteBuffer& arena, uint32_t& off, uint32_t& len) {
    StringLiteral s;
    if (!ok(read_string_literal(r.p, r.end, 7, s))) return Error::CompressionError;
    off = uint32_t(arena.len);
    if (!s.huffman) {
        if (!arena_reserve(arena, s.bytes.len)) return Error::MessageTooLong;
        if (s.bytes.len) std::memcpy(arena.data + arena.len, s.bytes.ptr, size_t(s.bytes.len));
        arena.len += size_t(s.bytes.len);
        len = uint32_t(s.bytes.len);
        return Error::Ok;
    }
    const size_t room = string_literal_decoded_max(s);
    if (!arena_reserve(arena, room)) return Error::MessageTooLong;
    size_t out = 0;
    if (!ok(decode_string_literal(s, arena.data + arena.len, &out))) return Error::CompressionError;
    arena.len += out;
    len = uint32_t(out);
    return Error::Ok;
}

// Copies the name (and the value when `with_value`) of table entry `index`
// (RFC 7541 §2.3.3 index space) into the arena.
Error copy_entry(HpackDecoder& d, uint64_t index, bool with_value, FieldRef& ref) {
    ByteBuffer& a = d.arena;
    if (index == 0) return Error::CompressionError;
    if (index <= kHpackStaticCount) {
        const ByteSpan name = hpack_static_name(index);
        const ByteSpan value = with_value ? hpack_static_value(index) : ByteSpan();
        if (!arena_reserve(a, name.len + value.len)) return Error::MessageTooLong;
        ref.name_off = uint32_t(a.len);
        ref.name_len = uint32_t(name.len);
        std::memcpy(a.data + a.len, name.ptr, name.len);
        a.len += name.len;
        if (with_value) {
            ref.value_off = uint32_t(a.len);
            ref.value_len = uint32_t(value.len);
            if (value.len) std::memcpy(a.data + a.len, value.ptr, value.len);
            a.len += value.len;
        }
        return Error::Ok;
    }
    const uint64_t dyn = index - kHpackStaticCount - 1;
    if (dyn >= d.table.count) return Error::CompressionError;
    const FieldTableEntry& e = field_table_get(d.table, uint32_t(dyn));
    const uint32_t value_len = with_value ? e.value_len : 0;
    if (!arena_reserve(a, uint64_t(e.name_len) + value_len)) return Error::MessageTooLong;
    ref.name_off = uint32_t(a.len);
    ref.name_len = e.name_len;
    ref.value_off = uint32_t(a.len + e.name_len);
    ref.value_len = value_len;
    field_table_copy(d.table, e, a.data + a.len,
                     with_value ? a.data + a.len + e.name_len : nullptr);
    a.len += size_t(e.name_len) + value_len;
    return Error::Ok;
}

// A literal field (RFC 7541 §6.2) whose name index uses `prefix_bits`.
Error read_literal(HpackDecoder& d, Reader& r, unsigned prefix_bits, FieldRef& ref) {
    uint64_t index = 0;
    if (Error e = read_int(r, prefix_bits, index); !ok(e)) return e;
    if (index == 0) {
        if (Error e = read_string(r, d.arena, ref.name_off, ref.name_len); !ok(e)) return e;
    } else {
        if (Error e = copy_entry(d, index, false, ref); !ok(e)) return e;
    }
    return read_string(r, d.arena, ref.value_off, ref.value_len);
}

} // namespace

Error decode_header_block(HpackDecoder& d, ByteSpan block, const HeaderField** fields,
                          size_t* count) {
    d.arena.len = 0;
    d.refs.len = 0;
    d.spans.len = 0;
    Reader r{block.ptr, block.ptr + block.len};
    uint64_t list_size = 0;
    bool field_seen = false;
    while (r.p < r.end) {
        const uint8_t b = *r.p;
        FieldRef ref{};
        bool insert = false;
        if (b & 0x80) {
            // RFC 7541 §6.1: indexed field.
            uint64_t index = 0;
            if (Error e = read_int(r, 7, index); !ok(e)) return e;
            if (d.update_required) return Error::CompressionError;
            if (Error e = copy_entry(d, index, true, ref); !ok(e)) return e;
        } else if (b & 0x40) {
            // RFC 7541 §6.2.1: literal with incremental indexing.
            if (d.update_required) return Error::CompressionError;
            if (Error e = read_literal(d, r, 6, ref); !ok(e)) return e;
            insert = true;
        } else if (b & 0x20) {
            // RFC 7541 §4.2, §6.3: size updates only before the first field,
            // never above the advertised SETTINGS_HEADER_TABLE_SIZE.
            if (field_seen) return Error::CompressionError;
            uint64_t size = 0;
            if (Error e = read_int(r, 5, size); !ok(e)) return e;
            if (size > d.allowed_max || size > d.table.capacity) return Error::CompressionError;
            field_table_set_max_size(d.table, size);
            d.update_required = false;
            continue;
        } else {
            // RFC 7541 §6.2.2, §6.2.3: without indexing / never indexed.
            if (d.update_required) return Error::CompressionError;
            if (Error e = read_literal(d, r, 4, ref); !ok(e)) return e;
        }
        list_size += uint64_t(ref.name_len) + ref.value_len + kFieldEntryOverhead;
        if (list_size > d.max_header_list_size) return Error::MessageTooLong;
        if (insert) {
            field_table_insert(d.table, ByteSpan(d.arena.data + ref.name_off, ref.name_len),
                               ByteSpan(d.arena.data + ref.value_off, ref.value_len));
        }
        if (!buffer_append(d.refs, &ref, sizeof ref)) return Error::MessageTooLong;
        field_seen = true;
    }
    if (d.update_required) return Error::CompressionError;
    // The arena no longer grows: turn offsets into spans.
    if (!field_refs_to_spans(d.arena, d.refs, d.spans, fields, count)) return Error::MessageTooLong;
    return Error::Ok;
}

} // namespace velk
