// QUIC version 1 frames (RFC 9000 §12.4, §19): decoding one frame from a
// decrypted payload, the per-packet-type admission rules, and the writers.
// Decoded frames hold views into the plaintext; nothing is copied.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"

#include <cstdint>

namespace velk {

enum class FrameKind : uint8_t {
    Padding,
    Ping,
    Ack,
    ResetStream,
    StopSending,
    Crypto,
    NewToken,
    Stream,
    MaxData,
    MaxStreamData,
    MaxStreams,
    DataBlocked,
    StreamDataBlocked,
    StreamsBlocked,
    NewConnectionId,
    RetireConnectionId,
    PathChallenge,
    PathResponse,
    ConnectionClose,
    HandshakeDone,
};

// Wire types with fixed meaning (RFC 9000 §19).
inline constexpr uint64_t kFrameStreamBase = 0x08; // 0x08..0x0F with the bits below
inline constexpr uint64_t kStreamBitFin = 0x01;
inline constexpr uint64_t kStreamBitLength = 0x02;
inline constexpr uint64_t kStreamBitOffset = 0x04;
inline constexpr uint64_t kFrameTypeMax = 0x1E; // HANDSHAKE_DONE; above is unknown

// The ACK frame's fields. The (gap, range length) pairs stay an undecoded
// view; ack_range_next walks them in wire order.
struct AckFields {
    uint64_t largest = 0;     // Largest Acknowledged
    uint64_t delay = 0;       // ACK Delay, unscaled
    uint64_t range_count = 0; // pairs in `ranges`
    uint64_t first_range = 0; // First ACK Range
    ByteSpan ranges;          // range_count (gap, length) varint pairs
    bool has_ecn = false;     // type 0x03
    uint64_t ect0 = 0, ect1 = 0, ecn_ce = 0;
};

// One decoded frame. Only the fields listed for the kind are meaningful; the
// others stay zero/empty.
struct Frame {
    FrameKind kind = FrameKind::Padding;
    uint64_t type = 0; // the wire type as read (STREAM: 0x08..0x0F)
    uint64_t size = 0; // bytes the frame occupied; PADDING: the length of the run

    // RESET_STREAM, STOP_SENDING, STREAM, MAX_STREAM_DATA, STREAM_DATA_BLOCKED.
    uint64_t stream_id = 0;
    // RESET_STREAM and STOP_SENDING (application code), CONNECTION_CLOSE.
    uint64_t error_code = 0;
    // CRYPTO, STREAM (0 when the frame carries no Offset field).
    uint64_t offset = 0;
    // RESET_STREAM: final size. MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS: the
    // maximum. DATA_BLOCKED, STREAM_DATA_BLOCKED, STREAMS_BLOCKED: the limit.
    // NEW_CONNECTION_ID, RETIRE_CONNECTION_ID: the sequence number.
    uint64_t value = 0;
    // NEW_CONNECTION_ID: Retire Prior To.
    uint64_t retire_prior_to = 0;
    // CONNECTION_CLOSE 0x1C: the frame type that triggered the close.
    uint64_t frame_type = 0;
    // CRYPTO and STREAM data; NEW_TOKEN token; NEW_CONNECTION_ID connection
    // ID; PATH_CHALLENGE and PATH_RESPONSE data (8 bytes); CONNECTION_CLOSE
    // reason phrase.
    ByteSpan data;
    // NEW_CONNECTION_ID: the 16-byte stateless reset token.
    ByteSpan reset_token;
    bool fin = false;         // STREAM
    bool bidi = false;        // MAX_STREAMS 0x12, STREAMS_BLOCKED 0x16
    bool application = false; // CONNECTION_CLOSE 0x1D
    AckFields ack;            // ACK
};

// Decodes the frame at the start of `payload` (non-empty) into *out, with
// out->size the bytes it occupied. A 0x00 type starts a PADDING frame that
// extends over all following 0x00 bytes. The type varint may use a longer
// encoding than needed.
// Errors: Truncated (a field or the data runs past the end of `payload`),
// FrameEncodingError (type above 0x1E; CRYPTO or STREAM offset + length at or
// above 2^62; empty NEW_TOKEN token; NEW_CONNECTION_ID with Retire Prior To
// above the sequence number or an ID length of 0 or above 20).
Error frame_decode(ByteSpan payload, Frame* out);

// Reads the next (gap, ACK range length) pair from the front of `ranges` and
// advances it. False when fewer bytes remain than a pair needs; an ACK frame
// that decoded successfully always holds range_count complete pairs.
bool ack_range_next(ByteSpan* ranges, uint64_t* gap, uint64_t* length);

// The packet types that carry frames.
enum class PacketKind : uint8_t { Initial, ZeroRtt, Handshake, OneRtt };

// Whether `f` may appear in a packet of kind `packet` received by a server
// (`receiver_is_server`) or a client.
//   Initial, Handshake: PADDING, PING, ACK, CRYPTO, CONNECTION_CLOSE 0x1C.
//   0-RTT: everything except ACK, CRYPTO, NEW_TOKEN, PATH_RESPONSE,
//     HANDSHAKE_DONE and CONNECTION_CLOSE 0x1D.
//   1-RTT: everything.
//   A server never accepts NEW_TOKEN or HANDSHAKE_DONE (RFC 9000 §19.7, §19.20).
// Returns Ok or ProtocolViolation.
Error frame_check_allowed(const Frame& f, PacketKind packet, bool receiver_is_server);

// Whether an allowed frame makes its packet ack-eliciting: every kind except
// PADDING, ACK and CONNECTION_CLOSE (RFC 9002 §2).
bool frame_is_ack_eliciting(const Frame& f);

// Decodes the frame at *pos of a decrypted `payload` of kind `packet` and
// checks it is allowed there; on success advances *pos past it. The caller
// loops while *pos < payload.len (an empty payload holds no frames and is
// accepted). Every decode error and every forbidden frame is reported as
// ProtocolViolation.
Error frame_next(ByteSpan payload, uint64_t* pos, PacketKind packet, bool receiver_is_server,
                 Frame* out);

// Appends the frame that `f` describes, all or nothing. The kind selects the
// layout; where a kind has several wire types the form follows `f`: STREAM
// uses f.type (0x08..0x0F: Offset field when bit 0x04, Length field when bit
// 0x02, FIN when bit 0x01; without an Offset field f.offset must be 0), ACK
// ack.has_ecn, MAX_STREAMS and STREAMS_BLOCKED bidi, CONNECTION_CLOSE
// application. PADDING writes f.size zero bytes. Every varint in shortest
// form.
// Errors: TooLarge (a value above 2^62 - 1), Malformed (fields that cannot be
// written: STREAM type outside 0x08..0x0F or a non-zero offset without the
// Offset bit, a NEW_CONNECTION_ID ID of 0 or over 20 bytes or a reset token
// that is not 16 bytes, PATH data that is not 8 bytes, an ACK range view that
// does not hold range_count pairs, PADDING of size 0), OutOfMemory.
Error frame_write(ByteBuffer& out, const Frame& f);

// The transport's STREAM form: type 0x0A (offset 0) or 0x0E, plus 0x01 with
// FIN; the Length field always present. Errors: TooLarge, OutOfMemory.
Error stream_frame_write(ByteBuffer& out, uint64_t stream_id, uint64_t offset, ByteSpan data,
                         bool fin);

// CRYPTO: 0x06, offset, length, data. Errors: TooLarge, OutOfMemory.
Error crypto_frame_write(ByteBuffer& out, uint64_t offset, ByteSpan data);

// One acknowledged range of packet numbers, low..high inclusive.
struct AckRange {
    uint64_t low;
    uint64_t high;
};

// ACK type 0x02 with ACK Delay `delay` (already scaled) from `ranges`,
// highest first, disjoint and separated by at least one packet number
// (RFC 9000 §19.3.1): Largest Acknowledged = ranges[0].high, First ACK Range = high - low, then for
// each later range Gap = previous low - this high - 2 and Length = high - low. Errors: Malformed
// (no ranges, or ranges not in that order), TooLarge, OutOfMemory.
Error ack_frame_write(ByteBuffer& out, const AckRange* ranges, uint64_t count, uint64_t delay = 0);

// CONNECTION_CLOSE: 0x1D with `application`, else 0x1C with frame type 0;
// then the error code and the reason phrase. Errors: TooLarge, OutOfMemory.
Error connection_close_write(ByteBuffer& out, bool application, uint64_t error_code,
                             ByteSpan reason);

// A probe payload: PING followed by 19 PADDING bytes (20 bytes).
// Errors: OutOfMemory.
Error probe_ping_write(ByteBuffer& out);

// HANDSHAKE_DONE followed by 19 PADDING bytes (20 bytes). Errors: OutOfMemory.
Error handshake_done_write(ByteBuffer& out);

// Pads the payload that starts at `payload_start` in `out` with 0x00 up to
// 20 bytes, so that a header-protection sample always exists. Used for
// payloads carrying control frames. Errors: OutOfMemory.
Error frame_pad_to_minimum(ByteBuffer& out, size_t payload_start);

} // namespace velk
