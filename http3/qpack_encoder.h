// QpackEncoder: the sending side of QPACK (RFC 9204). One lives in each
// HTTP/3 connection. It encodes field sections against the static table and,
// once the peer's SETTINGS allow it, a dynamic table of its own that it
// builds with encoder-stream instructions; the peer's decoder-stream
// instructions tell it which inserts and sections have arrived.
//
// Rules it keeps (RFC 9204 §2.1):
// - the dynamic table is never larger than the peer allows (and at most
//   kQpackEncoderMaxCapacity);
// - an entry is evicted only once its insert is acknowledged and no
//   unacknowledged section refers to it, so an insert that would need any
//   other eviction is not made (the field goes as a literal);
// - a section refers to an entry whose insert is unacknowledged only while
//   the streams that could block stay within the peer's blocked-streams
//   limit;
// - with no table to use (before the peer's SETTINGS, or a peer capacity of
//   0) every section is encoded statically and no instruction is written.
//
// It takes and produces bytes only: field sections go to the caller's buffer,
// encoder-stream instructions to a second caller buffer that the HTTP/3 layer
// writes on the local encoder stream (type 0x02) before the section itself.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"
#include "http3/qpack_table.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// The largest dynamic table the encoder keeps, whatever the peer allows.
inline constexpr uint32_t kQpackEncoderMaxCapacity = 4096;
// Sections that refer to the table and are not acknowledged yet; beyond this
// many, sections are encoded without the dynamic table until acks arrive.
inline constexpr uint32_t kQpackMaxOutstanding = 1024;

struct QpackEncoderOptions {
    // Huffman-code the strings of encoder-stream inserts when that is shorter.
    bool huffman_inserts = true;
    // Huffman-code the literal strings of field sections that use the
    // dynamic table, when shorter. Sections encoded with the static table
    // alone (no table yet, a peer capacity of 0, or the fallback while too
    // many sections await acknowledgment) always carry raw strings: those are
    // the peers and moments where encoding speed matters more than a quarter
    // of the literal bytes.
    bool huffman_literals = true;
};

// A sent section that refers to the dynamic table and is not acknowledged:
// its Required Insert Count and the oldest entry it refers to.
struct QpackOutstanding {
    uint64_t stream_id;
    uint64_t ric;
    uint64_t min_ref;
};

// Admission of fields into the dynamic table: a field whose name has been
// seen with other values is inserted only when the same (name, value) was
// seen recently, so one-off values (dates, ids, lengths) do not push out the
// entries that repeat.
inline constexpr uint32_t kQpackNameSlots = 256;
inline constexpr uint32_t kQpackHistory = 64;
struct QpackAdmission {
    uint64_t last_value[kQpackNameSlots] = {}; // per name hash: name hash << 32 | value hash
    uint32_t history[kQpackHistory] = {};      // recent (name, value) hashes
    uint32_t history_next = 0;
};
// An entry a section refers to is duplicated when fewer bytes of inserts than
// its own size plus 1/kQpackDrainFraction of the capacity would evict it (and
// there is room for the copy).
inline constexpr uint32_t kQpackDrainFraction = 8;

struct QpackEncoder {
    QpackEncoderOptions options;
    // Owned; allocated with the dynamic table (only the table's use reads it).
    QpackAdmission* admission = nullptr;
    // The peer's SETTINGS (RFC 9114 §7.2.4.1); defaults until they arrive.
    bool settings_applied = false;
    uint64_t peer_max_capacity = 0;
    uint64_t peer_blocked_streams = 0;
    uint64_t peer_max_field_section_size = UINT64_MAX;
    uint64_t max_entries = 0; // peer_max_capacity / 32 (RFC 9204 §4.5.1.1)
    uint64_t capacity = 0;    // the table capacity used: min(peer, kQpackEncoderMaxCapacity)
    bool capacity_sent = false;
    QpackTable table;
    uint64_t known_received = 0;             // Known Received Count (RFC 9204 §2.1.4)
    QpackOutstanding* outstanding = nullptr; // oldest first
    uint32_t outstanding_count = 0;
    ByteBuffer pending;         // an incomplete decoder-stream instruction
    ByteBuffer plan;            // per-field choices of the section being encoded
    uint8_t* scratch = nullptr; // `capacity` bytes: an entry being duplicated
};

// Prepares an encoder with no dynamic table. Cannot fail.
void qpack_encoder_init(QpackEncoder& e, const QpackEncoderOptions& options = {});
// Releases everything the encoder owns.
void qpack_encoder_free(QpackEncoder& e);

// Applies the peer's SETTINGS_QPACK_MAX_TABLE_CAPACITY,
// SETTINGS_QPACK_BLOCKED_STREAMS and SETTINGS_MAX_FIELD_SECTION_SIZE
// (UINT64_MAX when absent). Call once, when the peer's SETTINGS arrive.
// Nothing is allocated yet: the first section encoded allocates the dynamic
// table. Returns Ok, or StreamStateError when settings were already applied.
Error qpack_encoder_apply_settings(QpackEncoder& e, uint64_t max_table_capacity,
                                   uint64_t blocked_streams, uint64_t max_field_section_size);

// Encodes the field section of `fields` (borrowed, already validated; `count`
// of them) for request stream `stream_id`: the section is appended to
// `section`, and the instructions it relies on to `encoder_stream`, which the
// caller must write to the encoder stream no later than the section. Returns
// Ok; H3Error when the section's size (name + value + 32 per field) exceeds
// the peer's maximum field section size (nothing written); OutOfMemory
// (nothing written, encoder unchanged; the dynamic table, allocated by the
// first section, included).
Error qpack_encode_section(QpackEncoder& e, uint64_t stream_id, const HeaderField* fields,
                           size_t count, ByteBuffer& section, ByteBuffer& encoder_stream);

// Consumes decoder-stream bytes (borrowed): every complete instruction is
// applied, an incomplete trailing one (at most kPrefixIntMaxLen bytes) is kept
// for the next call. Errors: DecoderStreamError (a Section Acknowledgment for
// a stream with no unacknowledged section, an Insert Count Increment of 0 or
// past the inserts sent, an integer above 2^64 - 1).
Error qpack_on_decoder_stream(QpackEncoder& e, ByteSpan bytes);

// The peer closed its decoder stream. Returns DecoderStreamTruncated when an
// instruction was left incomplete, Ok otherwise.
Error qpack_encoder_decoder_stream_end(const QpackEncoder& e);

} // namespace velk
