// HpackEncoder: the sending side of HPACK. Fields are written as literals
// without indexing, with a static-table name reference when the name is in
// the static table, and raw (never Huffman) strings. The dynamic table is
// never used; the only state is a pending dynamic table size update, which
// RFC 7541 §4.2 requires at the start of the first block sent after the
// peer changed SETTINGS_HEADER_TABLE_SIZE.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"

#include <cstdint>

namespace velk {

struct HpackEncoder {
    uint32_t table_size = 4096;  // the peer's latest SETTINGS_HEADER_TABLE_SIZE
    uint32_t smallest = 4096;    // smallest value since the last block began
    bool update_pending = false; // a size update must open the next block
};

// Records the peer's SETTINGS_HEADER_TABLE_SIZE as it is applied. A value
// different from the one in force makes the next block start with a size
// update. Cannot fail.
void hpack_encoder_set_table_size(HpackEncoder& enc, uint32_t size);

// Starts a header block in `out`: writes the pending size updates, if any
// (the smallest value since the last block when it is below the final one,
// then the final value), and clears them. Call once per block, right before
// its first field, when the block is written to the wire. Returns Ok or
// OutOfMemory (nothing written, the update stays pending).
Error hpack_encoder_begin_block(HpackEncoder& enc, ByteBuffer& out);

// Appends one field representation to `out` (name and value borrowed,
// already validated). RFC 7541 §6.2.2: a literal without indexing whose name
// is the lowest static index with that exact name, or a literal name when
// there is none; the value as a raw string. Returns Ok or OutOfMemory (the
// buffer may hold part of the field; the caller discards the block).
Error encode_header_field(ByteBuffer& out, ByteSpan name, ByteSpan value);

// The exact number of bytes encode_header_field appends for (name, value).
uint64_t hpack_encoded_field_size(ByteSpan name, ByteSpan value);

} // namespace velk
