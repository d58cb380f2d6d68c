// HpackDecoder: the receiving side of HPACK (RFC 7541). One lives in each
// HTTP/2 connection and keeps its dynamic table across all header blocks the
// peer sends; each decoded block is copied into a per-block arena that the
// next block reuses.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/field_refs.h"
#include "common/span.h"
#include "http2/hpack_table.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// SETTINGS_HEADER_TABLE_SIZE the endpoint advertises (and the RFC default).
inline constexpr uint32_t kHpackDefaultTableSize = 4096;
// SETTINGS_MAX_HEADER_LIST_SIZE the endpoint advertises.
inline constexpr uint64_t kHpackMaxHeaderListSize = 65536;

struct HpackDecoder {
    FieldTable table;
    // The largest size a dynamic table size update may ask for: the
    // SETTINGS_HEADER_TABLE_SIZE value in force.
    uint32_t allowed_max = kHpackDefaultTableSize;
    // Set when the allowed maximum dropped below the current maximum: RFC 7541
    // §4.2 then requires a size update at the start of the next block.
    bool update_required = false;
    uint64_t max_header_list_size = kHpackMaxHeaderListSize;
    ByteBuffer arena; // decoded names and values of the current block
    ByteBuffer refs;  // FieldRef records of the current block
    ByteBuffer spans; // HeaderField records handed out after the block
};

// Prepares a decoder whose dynamic table may take up to `max_table_size`
// bytes (current and allowed maximum both start there). Returns Ok or
// OutOfMemory.
Error hpack_decoder_init(HpackDecoder& d, uint32_t max_table_size = kHpackDefaultTableSize);
// Releases everything the decoder owns.
void hpack_decoder_free(HpackDecoder& d);

// Changes the allowed maximum (the SETTINGS_HEADER_TABLE_SIZE this side
// advertised, once acknowledged). It may not exceed the size the decoder was
// created with. When it drops below the current maximum the next block must
// open with a size update. Returns Ok, or TooLarge (decoder unchanged).
Error hpack_decoder_set_allowed_max(HpackDecoder& d, uint32_t allowed_max);

// Decodes one complete header block (HEADERS plus CONTINUATION payloads,
// padding and priority removed). `block` is borrowed for the call. On Ok,
// `*fields` and `*count` describe the fields in block order; they point into
// the decoder and stay valid until the next call on it. Errors:
// CompressionError for every coding fault (bad index, bad integer, string past
// the end, bad Huffman code, misplaced or oversized table size update, missing
// required size update); MessageTooLong when the header list size (name + value
// + 32 per field) exceeds the limit, or when the arena cannot grow. After an
// error the decoder must not be used again.
Error decode_header_block(HpackDecoder& d, ByteSpan block, const HeaderField** fields,
                          size_t* count);

} // namespace velk
