// QpackDecoder: the receiving side of QPACK (RFC 9204). One lives in each
// HTTP/3 connection. It keeps the dynamic table that the peer's encoder
// stream builds, decodes field sections that refer to it, parks sections
// whose Required Insert Count has not been reached yet, and writes the
// decoder-stream instructions (Section Acknowledgment, Insert Count
// Increment, Stream Cancellation) that tell the peer's encoder what it has.
//
// It takes and produces bytes only. The caller (the HTTP/3 layer) hands in
// the peer's encoder-stream bytes and each field section, and writes what
// the decoder appends to `decoder_stream` on the local decoder stream (type
// 0x03, opened before the first byte is written).
//
// Errors and the HTTP/3 error code each one closes the connection with:
//   DecompressionFailed, BadIndex   QPACK_DECOMPRESSION_FAILED (0x200)
//   BlockedStreamLimit              QPACK_DECOMPRESSION_FAILED (0x200)
//   EncoderStreamError              QPACK_ENCODER_STREAM_ERROR (0x201)
//   EncoderStreamTruncated          QPACK_ENCODER_STREAM_ERROR (0x201)
// After any of them the decoder must not be used again. SectionTooLarge (a
// well-formed section above max_field_section_size) is not one of them: the
// section is dropped unacknowledged, nothing else changes, and the caller
// abandons just that stream (qpack_stream_abandoned writes its Stream
// Cancellation); the HTTP/3 layer resets it with H3_MESSAGE_ERROR.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/field_refs.h"
#include "common/span.h"
#include "http3/qpack_table.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// What the decoder announces in SETTINGS (RFC 9204 §5, RFC 9114 §7.2.4.1).
struct QpackDecoderLimits {
    uint32_t max_table_capacity = 4096;      // SETTINGS_QPACK_MAX_TABLE_CAPACITY
    uint32_t max_blocked_streams = 16;       // SETTINGS_QPACK_BLOCKED_STREAMS
    uint64_t max_field_section_size = 65536; // SETTINGS_MAX_FIELD_SECTION_SIZE
    // RFC 9204 §3.2.3: the table capacity starts at 0 until the encoder sets
    // it. Encoders written to the drafts before it (the offline-interop
    // corpus among them) insert at once, the capacity starting at the
    // announced maximum; set this to decode their output.
    bool capacity_starts_at_max = false;
};

// Sections of one stream waiting for inserts, oldest first. `bytes` holds
// them back to back, each as [8-byte Required Insert Count][8-byte length,
// the trailers flag in its top bit][section]; the 16-byte record head counts
// against the per-stream bound.
struct QpackParkedStream {
    uint64_t stream_id;
    uint64_t ric; // Required Insert Count of the oldest section
    ByteBuffer bytes;
};

struct QpackDecoder {
    QpackDecoderLimits limits;
    uint64_t max_entries = 0; // max_table_capacity / 32 (RFC 9204 §4.5.1.1)
    QpackTable table;
    // Inserts the peer's encoder knows we have: raised by Section
    // Acknowledgments and Insert Count Increments written (RFC 9204 §2.1.4).
    uint64_t known_received = 0;
    ByteBuffer pending; // an incomplete encoder-stream instruction
    // Blocked streams, `parked_count` of `limits.max_blocked_streams` slots
    // (allocated when the first stream blocks).
    QpackParkedStream* parked = nullptr;
    uint32_t parked_count = 0;
    // Per-section scratch.
    ByteBuffer arena;   // decoded names and values of the last section
    ByteBuffer refs;    // QpackFieldRef records
    ByteBuffer spans;   // HeaderField records handed out
    ByteBuffer scratch; // one decoded encoder-stream instruction
};

// Prepares a decoder with the given limits (copied). The dynamic table's
// storage waits for the encoder's first non-zero Set Dynamic Table Capacity
// (unless capacity_starts_at_max). Returns Ok or OutOfMemory.
Error qpack_decoder_init(QpackDecoder& d, const QpackDecoderLimits& limits = {});
// Releases everything the decoder owns, parked sections included.
void qpack_decoder_free(QpackDecoder& d);

// Decodes one complete field section (the payload of a HEADERS frame;
// borrowed for the call) received on request stream `stream_id`; `trailers`
// says whether the caller takes it for a trailer section, and is handed back
// when a parked section is resumed.
// On Ok, `*fields` and `*count` describe the fields in section order; they
// point into the decoder and stay valid until its next call. A section that
// referred to the dynamic table is acknowledged at once: Section
// Acknowledgment is appended to `decoder_stream` (RFC 9204 §4.4.1).
// Blocked: the section needs inserts not received yet (RFC 9204 §2.1.2), or
// the stream already has a section waiting; it is copied and parked, and
// qpack_decoder_next_unblocked reports the stream once it can be decoded.
// Errors: DecompressionFailed (malformed or truncated section, Required
// Insert Count or Base impossible, a Huffman error); SectionTooLarge (the
// decoded section, counting 32 bytes per field, or one raw string, above
// max_field_section_size; or, blocked, the stream's parked bytes with this
// section above it: see the top comment); BadIndex (a static index above 98,
// a dynamic reference to an entry outside Base or the Required Insert Count,
// or one already evicted); BlockedStreamLimit (one more blocked stream than
// max_blocked_streams); OutOfMemory.
Error qpack_decode_section(QpackDecoder& d, uint64_t stream_id, ByteSpan section, bool trailers,
                           ByteBuffer& decoder_stream, const HeaderField** fields, size_t* count);

// Consumes encoder-stream bytes (borrowed): every complete instruction is
// applied, an incomplete trailing one is kept (at most
// qpack_decoder_max_instruction bytes) for the next call. Errors:
// EncoderStreamError (a capacity above max_table_capacity, an entry larger
// than the capacity, a reference to a missing entry or a static index above
// 98, an integer above 2^64 - 1, a Huffman error), and OutOfMemory.
Error qpack_on_encoder_stream(QpackDecoder& d, ByteSpan bytes);

// Appends Insert Count Increment to `decoder_stream` for the inserts that
// no Section Acknowledgment has reported yet (RFC 9204 §4.4.3), if any. Call
// it once the streams that one delivery made readable have been processed
// (encoder stream, then the sections it unblocked and the new ones), so that
// acknowledgments of sections stand in for increments where they can.
// Returns Ok or OutOfMemory.
Error qpack_decoder_acknowledge_inserts(QpackDecoder& d, ByteBuffer& decoder_stream);

// The peer closed its encoder stream. Returns EncoderStreamTruncated when an
// instruction was left incomplete, Ok otherwise (the HTTP/3 layer then
// reports the closed critical stream).
Error qpack_decoder_encoder_stream_end(const QpackDecoder& d);

// The longest encoder-stream instruction the decoder buffers: two strings
// each bounded by what fits the largest capacity, with their prefixes.
uint64_t qpack_decoder_max_instruction(const QpackDecoder& d);

// After encoder-stream bytes arrived: a stream whose oldest parked section
// can now be decoded, oldest blocked first. Returns false when there is none.
bool qpack_decoder_next_unblocked(const QpackDecoder& d, uint64_t* stream_id);

// Decodes the oldest parked section of `stream_id`, as qpack_decode_section
// does, and drops it (also when it is SectionTooLarge); `*trailers` receives
// the flag it was parked with. Blocked when it still waits (it stays parked);
// StreamStateError when the stream has nothing parked; the other errors as
// for qpack_decode_section.
Error qpack_decoder_resume(QpackDecoder& d, uint64_t stream_id, ByteBuffer& decoder_stream,
                           const HeaderField** fields, size_t* count, bool* trailers);

// The stream was reset, or its reading abandoned (RFC 9204 §2.2.2.2): its
// parked sections are dropped, and Stream Cancellation is appended to
// `decoder_stream` when one was parked or when `sections_unread` says the
// stream may still carry a section never received (one that could refer to
// the table). Nothing is written while the decoder allows no dynamic table.
// Returns Ok or OutOfMemory.
Error qpack_stream_abandoned(QpackDecoder& d, uint64_t stream_id, bool sections_unread,
                             ByteBuffer& decoder_stream);

} // namespace velk
