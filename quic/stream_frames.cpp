// The stream-related frames, before the stream layer exists: each is checked
// against the stream rules that need no stream state (RFC 9000 §2.1, §4.6,
// §19.4-§19.14), and the stream it names is noted as touched. STREAM data is
// acknowledged with its packet but not kept: no stream is delivered yet.
#include "quic/connection_ops.h"

namespace velk {

namespace {

constexpr uint64_t kMaxStreamsLimit = uint64_t(1) << 60;

void touch(QuicConnection& c, uint64_t id) {
    for (size_t i = 0; i < c.touched_count; i++)
        if (c.touched_streams[i] == id) return;
    if (c.touched_count < kMaxTouchedStreams) c.touched_streams[c.touched_count++] = id;
}

} // namespace

Error stream_frame_receive(QuicConnection& c, const Frame& f) {
    switch (f.kind) {
    case FrameKind::MaxStreams:
    case FrameKind::StreamsBlocked:
        // RFC 9000 §19.11, §19.14: a count above 2^60 cannot be encoded as a
        // stream ID.
        return f.value > kMaxStreamsLimit ? Error::ProtocolViolation : Error::Ok;
    case FrameKind::MaxData:
    case FrameKind::DataBlocked:
        return Error::Ok;
    case FrameKind::Stream:
    case FrameKind::ResetStream:
    case FrameKind::StopSending:
    case FrameKind::MaxStreamData:
    case FrameKind::StreamDataBlocked:
        break;
    default:
        return Error::ProtocolViolation;
    }
    const uint64_t id = f.stream_id;
    const bool unidirectional = (id & 0x02) != 0;
    const bool server_initiated = (id & 0x01) != 0;
    const bool local = server_initiated == (c.role == QuicRole::Server);
    // RFC 9000 §19.4, §19.5, §19.8, §19.10, §19.13: no stream of ours is open
    // yet, so any frame for one names a stream that does not exist.
    if (local) return Error::StreamStateError;
    // The peer's unidirectional streams only send: nothing may ask them to
    // stop or give them credit.
    if (unidirectional && (f.kind == FrameKind::StopSending || f.kind == FrameKind::MaxStreamData))
        return Error::StreamStateError;
    // RFC 9000 §4.6: a stream beyond the limit we announced.
    const uint64_t limit = unidirectional ? c.local_params.initial_max_streams_uni
                                          : c.local_params.initial_max_streams_bidi;
    if ((id >> 2) >= limit) return Error::StreamLimitError;
    touch(c, id);
    return Error::Ok;
}

} // namespace velk
