// H3Stream: what the HTTP/3 layer keeps about one QUIC stream (the frame or
// stream-header reading state, the message receive and send phases, input
// held while QPACK blocks, flow-control bookkeeping), and H3StreamTable, a
// StreamMap from stream id to an owned record.
#pragma once

#include "common/buffer.h"
#include "common/stream_map.h"
#include "http3/frames.h"

#include <cstddef>
#include <cstdint>

namespace velk {

enum class H3StreamKind : uint8_t {
    Request,    // a client-initiated bidirectional stream (either role)
    UniPending, // a peer unidirectional stream whose type varint is incomplete
    Control,    // the peer's control stream
    Encoder,    // the peer's QPACK encoder stream
    Decoder,    // the peer's QPACK decoder stream
    PushHeader, // client: a push stream whose push ID is incomplete
    Unknown,    // a peer unidirectional stream of an unknown type: discarded
};

// How the payload of the frame being read is handled.
enum class H3FrameMode : uint8_t {
    Header,        // reading a frame header
    Data,          // DATA payload: delivered as it arrives
    Buffer,        // HEADERS or a control frame: collected whole in `payload`
    PushPromiseId, // client: the push ID at the start of a PUSH_PROMISE
    Skip,          // an unknown frame type: discarded as it arrives
};

// Receive phases of a request stream's message.
enum class H3RecvPhase : uint8_t {
    AwaitingHead, // no (final) head yet; a client stays here across 1xx heads
    Body,         // head received, DATA may follow
    Trailers,     // trailers received, only the end may follow
    Delivered,    // EndOfMessage queued
    Aborted,      // stream error, our reset, or the peer's reset
};

// Send phases of a request stream's message.
enum class H3SendPhase : uint8_t {
    Idle,  // nothing sent (a server may have sent 1xx heads)
    Head,  // head sent, DATA and the end may follow
    Ended, // FIN written, or the send side reset (by us or at the peer's request)
};

struct H3Stream {
    uint64_t id = 0;
    H3StreamKind kind = H3StreamKind::Request;

    // ---- Reading ----
    H3FrameHeaderReader hdr;  // partial frame header
    H3VarintReader type_read; // partial stream type or push ID
    H3FrameMode mode = H3FrameMode::Header;
    uint64_t frame_type = 0;
    uint64_t frame_len = 0;
    uint64_t frame_left = 0;       // payload bytes of the current frame still to come
    ByteBuffer payload;            // buffered payload (HEADERS, control frames, push ID)
    bool first_frame_seen = false; // control stream: SETTINGS has been read
    bool fin_seen = false;         // the transport reported the FIN: no byte follows the input
    bool input_closed = false;     // no more input is expected: FIN processed, reset, or stopped
    bool stopped = false;          // STOP_SENDING emitted: the transport credits all input itself
    bool blocked = false;          // a HEADERS section waits in the QPACK decoder
    ByteBuffer held;               // input that arrived while blocked, not processed yet

    // ---- Flow-control bookkeeping ----
    uint64_t taken = 0;      // bytes the transport delivered
    uint64_t credited = 0;   // bytes named in Consume actions
    uint64_t unconsumed = 0; // DATA payload delivered as events, not consumed by the app

    // ---- Receive side of a request stream ----
    H3RecvPhase phase = H3RecvPhase::AwaitingHead;
    bool no_body = false; // client: HEAD request, or 204 / 304 final response
    bool has_content_length = false;
    uint64_t content_length = 0;
    uint64_t body_received = 0;
    bool reported = false;       // an event for the stream was queued: the app knows it
    bool reset_reported = false; // RstStream queued for the peer's reset
    ByteBuffer trailers;         // received trailers (a field blob) until EndOfMessage
    uint64_t trailer_count = 0;

    // ---- Send side of a request stream ----
    H3SendPhase send_phase = H3SendPhase::Idle;
    bool send_reset = false;      // the send side was reset (by us or at the peer's request)
    bool request_is_head = false; // the request's method is HEAD
    bool send_no_body = false;    // the message sent takes no body (HEAD, 204, 304 response)
    bool send_has_content_length = false;
    uint64_t send_content_length = 0;
    uint64_t body_sent = 0;
};

// Stream ids step by 4; the bits are mixed so that consecutive ids spread.
struct H3StreamIdHash {
    size_t operator()(uint64_t id) const {
        uint64_t h = (id >> 2) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
        return size_t(h);
    }
};

// The streams by id (stream_map_find, stream_map_insert, stream_map_erase,
// stream_map_each, stream_map_free).
using H3StreamTable = StreamMap<H3Stream, H3StreamIdHash>;

} // namespace velk
