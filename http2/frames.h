// HTTP/2 wire layer (RFC 9113 §4, §6): frame header parsing, padding and
// priority removal, SETTINGS payloads, and the frame writer that appends
// every frame this endpoint sends to the connection's output buffer.
//
// Nothing here knows about streams; the receive state machine (receive.cpp)
// and the send path (send.cpp, flow.cpp) decide what to parse and write.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// Frame types (RFC 9113 §6).
enum H2FrameType : uint8_t {
    kH2Data = 0x0,
    kH2Headers = 0x1,
    kH2Priority = 0x2,
    kH2RstStream = 0x3,
    kH2Settings = 0x4,
    kH2PushPromise = 0x5,
    kH2Ping = 0x6,
    kH2Goaway = 0x7,
    kH2WindowUpdate = 0x8,
    kH2Continuation = 0x9,
};

// Frame flags.
inline constexpr uint8_t kH2FlagEndStream = 0x1;
inline constexpr uint8_t kH2FlagAck = 0x1;
inline constexpr uint8_t kH2FlagEndHeaders = 0x4;
inline constexpr uint8_t kH2FlagPadded = 0x8;
inline constexpr uint8_t kH2FlagPriority = 0x20;

// Error codes (RFC 9113 §7) this endpoint writes or maps.
enum H2ErrorCode : uint32_t {
    kH2NoError = 0x0,
    kH2ProtocolError = 0x1,
    kH2InternalError = 0x2,
    kH2FlowControlError = 0x3,
    kH2StreamClosed = 0x5,
    kH2FrameSizeError = 0x6,
    kH2RefusedStream = 0x7,
    kH2Cancel = 0x8,
    kH2CompressionError = 0x9,
    kH2EnhanceYourCalm = 0xb,
};

// SETTINGS identifiers (RFC 9113 §6.5.2, RFC 8441 §3).
enum H2SettingId : uint16_t {
    kH2SettingHeaderTableSize = 0x1,
    kH2SettingEnablePush = 0x2,
    kH2SettingMaxConcurrentStreams = 0x3,
    kH2SettingInitialWindowSize = 0x4,
    kH2SettingMaxFrameSize = 0x5,
    kH2SettingMaxHeaderListSize = 0x6,
    kH2SettingEnableConnectProtocol = 0x8,
};

// Fixed connection limits. None of them is configurable.
inline constexpr uint32_t kH2FrameHeaderLen = 9;
inline constexpr uint32_t kH2MaxConcurrentPeerStreams = 128; // announced
inline constexpr uint32_t kH2MaxHeaderListSize = 65536;      // announced
inline constexpr uint32_t kH2HeaderTableSize = 4096;         // announced
inline constexpr uint32_t kH2MaxFramePayload = 16384;        // announced, received frames
inline constexpr uint32_t kH2MaxWrittenPayload = 16384;      // frames this endpoint writes
inline constexpr uint32_t kH2MaxContinuations = 16;          // per header block
inline constexpr uint32_t kH2MaxHeaderBlockBytes = 65536;    // compressed, per block
inline constexpr uint64_t kH2MaxBufferedInput = 8388608;     // unparsed input bytes
inline constexpr uint32_t kH2MaxPeerStreamsLifetime = 4096;  // per connection
inline constexpr uint32_t kH2MaxResets = 256;                // in a row, none ending normally
inline constexpr uint32_t kH2MaxEmptyDataRun = 256;          // empty DATA in a row
inline constexpr uint32_t kH2MaxReplyBacklog = 1024;         // automatic replies undrained
inline constexpr uint32_t kH2WindowUpdateThreshold = 32767;  // receive credit returned
inline constexpr uint32_t kH2DefaultWindow = 65535;          // RFC 9113 §6.9.2
inline constexpr int64_t kH2MaxWindow = 2147483647;          // RFC 9113 §6.9.1
inline constexpr uint32_t kH2MaxStreamId = 2147483647;

// The 24-byte client connection preface (RFC 9113 §3.4).
inline constexpr char kH2ClientMagic[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t kH2ClientMagicLen = 24;

// A parsed 9-byte frame header.
struct H2FrameHeader {
    uint32_t length = 0; // 24 bits
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t stream_id = 0; // reserved bit removed
};

// Reads a frame header from `p`, which must hold 9 bytes (borrowed).
// RFC 9113 §4.1: the reserved bit is ignored. Cannot fail.
H2FrameHeader parse_frame_header(const uint8_t* p);

// RFC 9113 §4.2, §6: the fixed or minimum payload length of each type, checked
// once the whole payload is present. Returns Ok or FrameSizeError (PING not 8,
// GOAWAY below 8, WINDOW_UPDATE not 4, PRIORITY not 5, RST_STREAM not 4,
// SETTINGS ACK not 0, SETTINGS not a multiple of 6).
Error check_frame_length(const H2FrameHeader& h);

// Removes the pad length byte and padding of a DATA or HEADERS payload that
// carries PADDED (RFC 9113 §6.1, §6.2), and for HEADERS with PRIORITY the 5
// priority bytes, whose 31-bit stream dependency goes to *dependency when
// that is given. `payload` (borrowed) is narrowed in place. Errors:
// FrameSizeError for an empty padded payload or fewer than 5 priority bytes;
// ProtocolError when the padding is as long as the rest of the payload.
Error strip_padding(uint8_t type, uint8_t flags, ByteSpan* payload, uint32_t* dependency = nullptr);

// The settings record of one side. Absent optional values have has_* false.
struct H2Settings {
    uint32_t header_table_size = 4096;
    bool enable_push = true;
    bool has_max_concurrent_streams = false;
    uint32_t max_concurrent_streams = 0;
    uint32_t initial_window_size = kH2DefaultWindow;
    uint32_t max_frame_size = 16384;
    bool has_max_header_list_size = false;
    uint32_t max_header_list_size = 0;
    bool enable_connect_protocol = false;
};

// What applying a SETTINGS payload changed.
struct H2SettingsResult {
    bool window_changed = false; // initial_window_size differs from before
    int64_t window_delta = 0;    // new - old, when window_changed
    bool table_size_seen = false;
};

// Applies a SETTINGS payload (borrowed) entry by entry to `s`
// (RFC 9113 §6.5.2); unknown identifiers are ignored. Errors: FrameSizeError
// when the length is not a multiple of 6; ProtocolError for ENABLE_PUSH or
// ENABLE_CONNECT_PROTOCOL outside 0..1, ENABLE_CONNECT_PROTOCOL going from 1
// back to 0, MAX_FRAME_SIZE outside 16384..16777215; FlowControlError for an
// INITIAL_WINDOW_SIZE above 2^31-1. Entries before a failing one stay applied.
Error parse_settings_payload(ByteSpan payload, H2Settings& s, H2SettingsResult* result);

// The write side of a connection: the output buffer that data_to_send drains,
// the next locally initiated stream id and the role.
struct FrameWriter {
    ByteBuffer out;
    uint32_t next_stream_id = 1; // 1 for a client, 2 for a server; +2 per request
    bool is_client = true;
};

// Allocates a frame writer for the role. Returns null when out of memory.
// Release it with frame_writer_free.
FrameWriter* frame_writer_create(bool is_client);
void frame_writer_free(FrameWriter* w);

// Appends one frame: the 9-byte header (reserved bit 0, stream id masked to
// 31 bits) and `payload` (borrowed). All or nothing. Errors: LocalProtocol
// for a payload above 2^24-1 bytes; OutOfMemory.
Error write_frame(FrameWriter& w, uint8_t type, uint8_t flags, uint32_t stream_id,
                  ByteSpan payload);

// Writes an HPACK block (borrowed) as HEADERS plus CONTINUATION frames of at
// most 16384 payload bytes. END_STREAM, if asked, goes on the HEADERS frame;
// END_HEADERS on the last frame. An empty block is one empty HEADERS frame.
// All or nothing. Errors: OutOfMemory.
Error write_header_block(FrameWriter& w, uint32_t stream_id, ByteSpan block, bool end_stream);

// Appends the local preface: on a client the 24-byte magic, then on both
// roles one SETTINGS frame: MAX_CONCURRENT_STREAMS 128, MAX_HEADER_LIST_SIZE
// 65536, HEADER_TABLE_SIZE 4096, MAX_FRAME_SIZE 16384, then ENABLE_PUSH 0 on a
// client (RFC 9113 §8.4: this endpoint accepts no push) or
// ENABLE_CONNECT_PROTOCOL 1 on a server. All or nothing. Errors: OutOfMemory.
Error write_preface(FrameWriter& w);

// GOAWAY with an 8-byte payload and no debug data. Errors: OutOfMemory.
Error write_goaway(FrameWriter& w, uint32_t last_stream_id, uint32_t error_code);
// RST_STREAM. Errors: OutOfMemory.
Error write_rst_stream(FrameWriter& w, uint32_t stream_id, uint32_t error_code);
// WINDOW_UPDATE with a 31-bit increment. Errors: OutOfMemory.
Error write_window_update(FrameWriter& w, uint32_t stream_id, uint32_t increment);
// An empty SETTINGS frame with ACK. Errors: OutOfMemory.
Error write_settings_ack(FrameWriter& w);
// PING with ACK echoing `opaque` (8 bytes, borrowed). Errors: OutOfMemory.
Error write_ping_ack(FrameWriter& w, const uint8_t* opaque);

} // namespace velk
