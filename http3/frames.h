// HTTP/3 wire layer (RFC 9114 §7): frame, stream-type, setting and error
// code numbers, the incremental frame header reader, the payload decoders of
// the frames whose payload is a fixed layout, and the frame writers.
//
// Every frame is a varint type, a varint length and a payload of that length.
// The reader here takes a frame header in any pieces; payloads are the
// engine's business (DATA is streamed, HEADERS and control frames are
// buffered up to a limit, unknown types are skipped).
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/event.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// ---- Frame types (RFC 9114 §7.2) ------------------------------------------
inline constexpr uint64_t kH3FrameData = 0x0;
inline constexpr uint64_t kH3FrameHeaders = 0x1;
inline constexpr uint64_t kH3FrameCancelPush = 0x3;
inline constexpr uint64_t kH3FrameSettings = 0x4;
inline constexpr uint64_t kH3FramePushPromise = 0x5;
inline constexpr uint64_t kH3FrameGoaway = 0x7;
inline constexpr uint64_t kH3FrameMaxPushId = 0xd;

// ---- Unidirectional stream types (RFC 9114 §6.2, RFC 9204 §4.2) -----------
inline constexpr uint64_t kH3StreamControl = 0x00;
inline constexpr uint64_t kH3StreamPush = 0x01;
inline constexpr uint64_t kH3StreamQpackEncoder = 0x02;
inline constexpr uint64_t kH3StreamQpackDecoder = 0x03;

// ---- Settings (RFC 9114 §7.2.4.1, RFC 9204 §5) ----------------------------
inline constexpr uint64_t kH3SettingQpackMaxTableCapacity = 0x1;
inline constexpr uint64_t kH3SettingMaxFieldSectionSize = 0x6;
inline constexpr uint64_t kH3SettingQpackBlockedStreams = 0x7;

// ---- Application error codes (RFC 9114 §8.1, RFC 9204 §6) -----------------
inline constexpr uint64_t kH3NoError = 0x100;
inline constexpr uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr uint64_t kH3InternalError = 0x102;
inline constexpr uint64_t kH3StreamCreationError = 0x103;
inline constexpr uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr uint64_t kH3FrameUnexpected = 0x105;
inline constexpr uint64_t kH3FrameError = 0x106;
inline constexpr uint64_t kH3ExcessiveLoad = 0x107;
inline constexpr uint64_t kH3IdError = 0x108;
inline constexpr uint64_t kH3SettingsError = 0x109;
inline constexpr uint64_t kH3MissingSettings = 0x10a;
inline constexpr uint64_t kH3RequestRejected = 0x10b;
inline constexpr uint64_t kH3RequestCancelled = 0x10c;
inline constexpr uint64_t kH3RequestIncomplete = 0x10d;
inline constexpr uint64_t kH3MessageError = 0x10e;
inline constexpr uint64_t kH3ConnectError = 0x10f;
inline constexpr uint64_t kH3VersionFallback = 0x110;
inline constexpr uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr uint64_t kQpackEncoderStreamError = 0x201;
inline constexpr uint64_t kQpackDecoderStreamError = 0x202;

// ---- Limits ------------------------------------------------------------------
// Setting pairs accepted in one SETTINGS frame; more is malformed.
inline constexpr size_t kH3MaxSettings = 128;
// The largest SETTINGS payload: kH3MaxSettings pairs of two 8-byte varints.
// A longer payload must hold more pairs (or a cut one), so it is malformed.
inline constexpr uint64_t kH3MaxSettingsPayload = kH3MaxSettings * 16;
// The longest frame header: two 8-byte varints.
inline constexpr size_t kH3MaxFrameHeader = 16;

// RFC 9114 §7.2.8, Appendix A.2: frame types of HTTP/2 with no HTTP/3
// counterpart (PRIORITY, PING, WINDOW_UPDATE, CONTINUATION); receiving one
// is a connection error H3_FRAME_UNEXPECTED.
inline bool h3_is_http2_only_frame(uint64_t type) {
    return type == 0x2 || type == 0x6 || type == 0x8 || type == 0x9;
}

// RFC 9114 §7.2.8, §6.2.3, §7.2.4.1: the reserved (grease) codes
// 0x1f * N + 0x21 of frame types, stream types and setting identifiers.
inline bool h3_is_reserved_code(uint64_t v) {
    return v >= 0x21 && (v - 0x21) % 0x1f == 0;
}

// RFC 9114 §7.2.4.1, §11.2.2: setting identifiers of HTTP/2 with no HTTP/3
// counterpart (0x2 ENABLE_PUSH, 0x3 MAX_CONCURRENT_STREAMS, 0x4
// INITIAL_WINDOW_SIZE, 0x5 MAX_FRAME_SIZE); receiving one is a connection
// error H3_SETTINGS_ERROR.
inline bool h3_is_http2_only_setting(uint64_t id) {
    return id >= 0x2 && id <= 0x5;
}

// ---- Frame header reader -----------------------------------------------------

// Collects the bytes of one frame header (type varint, length varint) as
// they arrive, in pieces of any size. At most kH3MaxFrameHeader bytes are
// kept.
struct H3FrameHeaderReader {
    uint8_t buf[kH3MaxFrameHeader];
    uint8_t len = 0;
};

// Takes bytes from the front of `in` until the header is complete or `in`
// runs out, and returns how many it took (never more than the header needs,
// so the payload's first byte is not taken). When the header is complete,
// *done is set, *type and *length receive its fields and the reader is
// reset for the next frame; otherwise *done is false and the reader keeps
// the partial header. Cannot fail: any bytes form some header.
size_t h3_frame_header_feed(H3FrameHeaderReader& r, ByteSpan in, bool* done, uint64_t* type,
                            uint64_t* length);

// True while part of a header has been taken.
inline bool h3_frame_header_partial(const H3FrameHeaderReader& r) {
    return r.len != 0;
}

// Reads one whole frame header from the front of `in`. On Ok, *type,
// *length and *used (the header's size) are set. Truncated when `in` ends
// inside the header (nothing set).
Error h3_frame_header_parse(ByteSpan in, uint64_t* type, uint64_t* length, size_t* used);

// ---- Varint reader -------------------------------------------------------------

// Collects one varint (a stream type, a push stream's push ID) in pieces.
struct H3VarintReader {
    uint8_t buf[8];
    uint8_t len = 0;
};

// Takes bytes from the front of `in` until the varint is complete or `in`
// runs out, and returns how many it took. On completion *done is set, *value
// receives the varint and the reader is reset. Cannot fail.
size_t h3_varint_feed(H3VarintReader& r, ByteSpan in, bool* done, uint64_t* value);

// ---- Payload decoders ----------------------------------------------------------

// A payload that holds exactly one varint: CANCEL_PUSH, GOAWAY and
// MAX_PUSH_ID (RFC 9114 §7.2.3, §7.2.6, §7.2.7). Returns Ok with *value set;
// Truncated when the payload ends inside the varint (or is empty); TooLong
// when bytes follow it (RFC 9114 §7.1: both are H3_FRAME_ERROR).
Error h3_parse_varint_payload(ByteSpan payload, uint64_t* value);

// The same, judged from the payload's declared length alone when that is
// longer than any varint: TooLong when `length` exceeds 8 (a varint takes at
// most 8 bytes, so bytes must follow it), Ok otherwise (the payload must be
// read to decide).
Error h3_check_varint_payload_length(uint64_t length);

// A SETTINGS payload (RFC 9114 §7.2.4): (identifier, value) varint pairs.
// On Ok, out[0..*count) holds the pairs in frame order (out has room for
// kH3MaxSettings). Malformed for: a pair cut off by the end of the payload,
// an identifier repeated, more than kH3MaxSettings pairs, an identifier
// reserved from HTTP/2 (0x2 to 0x5). All are H3_SETTINGS_ERROR.
Error h3_parse_settings(ByteSpan payload, SettingPair* out, size_t* count);

// The push ID at the start of a PUSH_PROMISE payload (RFC 9114 §7.2.5), from
// `prefix` (the first bytes received, at most 8 needed) and the payload's
// declared length. Ok with *push_id when the varint is complete; Truncated
// when the payload's length ends inside it (malformed: H3_FRAME_ERROR);
// Blocked when `prefix` is shorter than both the varint and the payload, so
// more bytes are needed to decide.
Error h3_parse_push_promise_id(ByteSpan prefix, uint64_t length, uint64_t* push_id);

// ---- Writers -----------------------------------------------------------------
// Each appends one whole frame (or nothing) to `out`. Errors: TooLarge (a
// value above 2^62 - 1; nothing written), OutOfMemory (nothing written).

// A frame header announcing `length` payload bytes.
Error h3_write_frame_header(ByteBuffer& out, uint64_t type, uint64_t length);
// A frame with the given payload (DATA, HEADERS, unknown types).
Error h3_write_frame(ByteBuffer& out, uint64_t type, ByteSpan payload);
// A frame whose payload is one varint (CANCEL_PUSH, GOAWAY, MAX_PUSH_ID).
Error h3_write_varint_frame(ByteBuffer& out, uint64_t type, uint64_t value);
// SETTINGS with the pairs in the given order.
Error h3_write_settings(ByteBuffer& out, const SettingPair* pairs, size_t count);
// PUSH_PROMISE: the push ID, then the encoded field section.
Error h3_write_push_promise(ByteBuffer& out, uint64_t push_id, ByteSpan section);

} // namespace velk
