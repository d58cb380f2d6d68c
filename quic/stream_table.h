// The stream layer's records: one QuicStream per live stream (its receive
// side, its send side and their flow control) and QuicStreams, the
// connection-wide part (the table of live streams, connection flow control,
// stream-count limits both ways, the sets of control frames waiting to be
// sent, the notice list, the retired history). The behaviour is described in
// streams.h; this file holds the records and the steps every stream file
// shares: lookup, creation, the ready list, the pending sets, notices,
// credit and retirement.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "quic/flow_window.h"
#include "quic/range_list.h"
#include "quic/reorder_buffer.h"

#include <cstddef>
#include <cstdint>

namespace velk {

struct QuicConnection;
struct QuicStreamNotice;
struct TransportParameterSet;

// Tables the peer can fill: streams it asked to stop, streams it says are
// blocked (RFC 9000 §19.5, §19.13), and retired-index ranges per stream
// type.
inline constexpr size_t kMaxPeerStopStreams = 256;
inline constexpr size_t kMaxPeerBlockedStreams = 256;
inline constexpr size_t kMaxRetiredRanges = 256;

// RFC 9000 §4.6: stream counts never exceed 2^60.
inline constexpr uint64_t kMaxStreamCount = uint64_t(1) << 60;

struct QuicRecvSide {
    ReorderBuffer buf;            // bytes from `delivered` on; released when finished
    uint64_t highest = 0;         // end of the furthest byte received (counts against credit)
    uint64_t final_size = 0;      // when final_known
    uint64_t delivered = 0;       // bytes the application took
    uint64_t consumed = 0;        // bytes credited back (to the stream and the connection)
    uint64_t limit = 0;           // the MAX_STREAM_DATA we announced
    uint64_t window = 0;          // the window: our initial limit for the stream's type, grown
    FlowWindowClock window_clock; // its last credit update (flow_window.h)
    uint64_t stop_code = 0;       // our STOP_SENDING
    uint64_t peer_blocked = 0;    // the peer's STREAM_DATA_BLOCKED limit, when peer_blocked_seen
    bool final_known = false;
    bool fin_delivered = false; // the application took everything up to the final size
    bool reset = false;         // RESET_STREAM received
    bool discarded = false;     // the application reads nothing more
    bool finished = false;      // nothing more to receive or credit: see streams.h
    bool stop_wanted = false;   // STOP_SENDING requested by the application
    bool stop_sent = false;     // ... and sent (not declared lost since)
    bool stop_queued = false;   // in the STOP_SENDING set
    bool max_queued = false;    // in the MAX_STREAM_DATA set
    bool peer_blocked_seen = false;
};

struct QuicSendSide {
    ByteBuffer data; // positions [head, len) hold offsets from `acked` on
    size_t head = 0;
    uint64_t acked = 0;    // every byte below was acknowledged (and freed)
    uint64_t sent = 0;     // new bytes were sent up to here
    uint64_t written = 0;  // the application's bytes end here
    uint64_t limit = 0;    // the peer's MAX_STREAM_DATA
    RangeList acked_above; // acknowledged ranges above `acked`
    RangeList resend;      // lost ranges below `sent` to send again
    uint64_t reset_code = 0;
    uint64_t reset_final = 0; // final size announced by our RESET_STREAM
    uint64_t blocked_at = 0;  // our STREAM_DATA_BLOCKED limit
    bool fin = false;         // the application ended the stream at `written`
    bool fin_sent = false;    // a STREAM frame with FIN went out (and was not lost since)
    bool fin_acked = false;
    bool reset = false;      // reset decided (by the application or a STOP_SENDING)
    bool reset_sent = false; // RESET_STREAM went out (and was not lost since)
    bool reset_acked = false;
    bool blocked_pending = false; // STREAM_DATA_BLOCKED waits to be sent
    bool blocked_sent = false;    // ... was sent at blocked_at
    bool blocked_queued = false;  // in the STREAM_DATA_BLOCKED set
    bool finished = false;        // reset or every byte and the FIN acknowledged
};

struct QuicStream {
    uint64_t id = 0;
    bool can_recv = false;      // false: one of our unidirectional streams
    bool can_send = false;      // false: one of the peer's unidirectional streams
    bool ready = false;         // in the ready list
    bool stop_received = false; // counted among the streams the peer asked to stop
    uint64_t notice = 0;        // 1 + sequence number of its waiting notice; 0: none
    QuicRecvSide in;
    QuicSendSide out;
};

struct QuicStreamSlot {
    uint64_t key; // quic_stream_order_key
    QuicStream* stream;
};

// Growable arrays of plain values.
struct IdList {
    uint64_t* ids = nullptr;
    size_t count = 0;
    size_t cap = 0;
};

struct NoticeQueue {
    QuicStreamNotice* items = nullptr; // [head, len) waiting
    size_t head = 0;
    size_t len = 0;
    size_t cap = 0;
    uint64_t first_seq = 0; // sequence number of items[head]
};

// The four kinds of stream as seen from this endpoint.
enum QuicStreamKind : int { kOwnBidi = 0, kPeerBidi = 1, kOwnUni = 2, kPeerUni = 3 };

// Per direction: [0] bidirectional, [1] unidirectional.
struct QuicStreams {
    bool server = false; // the connection's role
    // Live streams, sorted by order key; the streams with something to send
    // (or waiting for credit), as order keys.
    QuicStreamSlot* slots = nullptr;
    size_t count = 0;
    size_t cap = 0;
    IdList ready;
    // Control frames waiting, by stream ID.
    IdList max_stream_data; // MAX_STREAM_DATA
    IdList blocked;         // STREAM_DATA_BLOCKED
    IdList stop;            // STOP_SENDING
    NoticeQueue notices;

    // Initial limits per stream kind: our receive windows (from our
    // transport parameters) and the peer's send limits (from its).
    uint64_t recv_window[4] = {};
    uint64_t send_initial[4] = {};

    // Receiving: connection flow control.
    uint64_t max_data = 0; // the MAX_DATA we announced
    uint64_t window = 0;   // our initial_max_data, grown (flow_window.h)
    FlowWindowClock window_clock;
    FlowWindowCaps window_caps;
    uint64_t largest_stream_window = 0; // the largest a stream's window grew to (0: none grew)
    uint64_t consumed = 0;              // bytes credited over all streams
    uint64_t received = 0;              // sum of the streams' highest offsets
    bool max_data_pending = false;
    // Receiving: the peer's streams.
    uint64_t local_limit[2] = {};  // streams the peer may open (our MAX_STREAMS)
    uint64_t local_window[2] = {}; // our initial_max_streams
    uint64_t opened[2] = {};       // peer streams opened (index + 1 of the highest)
    uint64_t retired[2] = {};      // peer streams retired
    uint64_t retired_at_update[2] = {};
    bool max_streams_pending[2] = {};
    size_t peer_stop_count = 0;    // live streams the peer asked to stop
    size_t peer_blocked_count = 0; // live streams the peer said are blocked

    // Sending: connection flow control and stream counts.
    bool peer_limits_known = false;
    bool peer_limits_remembered = false; // from an earlier connection (0-RTT)
    uint64_t peer_max_data = 0;
    uint64_t data_sent = 0;
    uint64_t data_blocked_at = 0;
    bool data_blocked_pending = false, data_blocked_sent = false;
    uint64_t peer_limit[2] = {}; // streams we may open
    uint64_t next_local[2] = {}; // next local index
    uint64_t streams_blocked_at[2] = {};
    bool streams_blocked_pending[2] = {}, streams_blocked_sent[2] = {};

    // Retired stream indices per type (stream ID & 3), disjoint ranges.
    RangeList retired_history[4];

    // Streams found recently, direct-mapped by ID (see stream_find_slot): a
    // hit skips the search of `slots`. An entry is cleared when its stream
    // is freed.
    static constexpr size_t kFindCacheSize = 32;
    mutable QuicStream* find_cache[kFindCacheSize] = {};
};

// The order streams are kept and sent in: unidirectional first, then
// bidirectional, each by ascending ID.
inline uint64_t quic_stream_order_key(uint64_t id) {
    return (id & 0x02) ? id : id | (uint64_t(1) << 62);
}
inline int quic_stream_dir(uint64_t id) {
    return (id & 0x02) ? 1 : 0;
}

// The kind of stream `id` for an endpoint of the given role.
QuicStreamKind quic_stream_kind(bool server, uint64_t id);

// Our limits from our transport parameters (at creation).
void streams_init(QuicStreams& s, const TransportParameterSet& local, bool server);
// The peer's limits from its transport parameters: limits only grow, unless
// `replace` (remembered limits that 0-RTT's rejection made void).
void streams_apply_peer_limits(QuicStreams& s, const TransportParameterSet& peer, bool replace);
// Frees every record and table.
void streams_free(QuicStreams& s);
// Frees the byte buffers of streams that hold nothing right now (input all
// taken, nothing held beyond a gap; output all acknowledged) and an empty
// notice queue. They grow again when used. For an idle connection.
void streams_release_idle(QuicStreams& s);

// The find cache entry of stream `id`: consecutive IDs of one type, and the
// low IDs of each type, land in different entries.
inline size_t stream_find_slot(uint64_t id) {
    constexpr size_t kQuarter = QuicStreams::kFindCacheSize / 4;
    return size_t((id >> 2) ^ ((id & 3) * kQuarter)) & (QuicStreams::kFindCacheSize - 1);
}

// The live stream `id`, or null. O(1) for a stream found recently, else
// O(log n).
QuicStream* stream_find(const QuicStreams& s, uint64_t id);
// Whether `id` lies in the retired history.
bool stream_is_retired(const QuicStreams& s, uint64_t id);
// Makes the record of a new stream (not live, not retired) with its initial
// limits and inserts it; for a peer stream also counts it opened (and every
// lower index). Null when out of memory (nothing changed).
QuicStream* stream_create(QuicConnection& c, uint64_t id);

// Frees a record that never carried anything (no history, no counts).
void stream_forget(QuicStreams& s, QuicStream* st);

// Puts the stream in the ready list (it may have something to send).
// Errors: OutOfMemory.
Error stream_mark_ready(QuicStreams& s, QuicStream* st);
// Room for one more entry in the ready list (so that a later
// stream_mark_ready cannot fail). Errors: OutOfMemory.
Error stream_ready_reserve(QuicStreams& s);

// Appends `id` to a pending set. Errors: OutOfMemory.
Error id_list_push(IdList& l, uint64_t id);

// Notes something the application should look at; merged into the
// stream's waiting notice. Errors: OutOfMemory.
enum class NoticeKind : uint8_t { Readable, Reset, StopSending };
Error stream_notice(QuicStreams& s, QuicStream* st, NoticeKind kind, uint64_t code);
// Drops the readable flag of the stream's waiting notice.
void stream_notice_unreadable(QuicStreams& s, QuicStream* st);

// Resets the send side (RFC 9000 §3.1): RESET_STREAM with `code` and the
// bytes sent so far as final size becomes pending; the queued bytes are
// dropped. Errors: OutOfMemory (nothing changed).
Error stream_send_reset(QuicStreams& s, QuicStream* st, uint64_t code);

// Credits `n` bytes of the stream back (RFC 9000 §4.2): the stream's
// consumed count and the connection's grow, and MAX_STREAM_DATA or MAX_DATA
// becomes pending when less than half a window remains.
// Errors: OutOfMemory.
Error stream_credit(QuicStreams& s, QuicStream* st, uint64_t n);

// RFC 9000 §4.2: more credit is announced once less than half a window
// remains of the limit announced.
inline bool credit_due(uint64_t consumed, uint64_t limit, uint64_t window) {
    return consumed >= limit || 2 * (limit - consumed) < window;
}

// The receive side ends (reset, discarded with its final size, or
// delivered and consumed to the final size): held bytes are released and
// everything up to the final size (or the highest offset) is credited.
// Errors: OutOfMemory.
Error stream_recv_finish(QuicStreams& s, QuicStream* st);

// Checks whether the receive side is now finished (finishing it), and
// retires the stream when both sides are. Errors: OutOfMemory,
// StreamLimitError (the retired history is full: the connection was closed
// with INTERNAL_ERROR). The record may be freed.
Error stream_settle(QuicConnection& c, QuicStream* st);

// A local stream of direction `d` cannot open: STREAMS_BLOCKED at the
// peer's limit becomes pending (unless already pending or sent at it).
void streams_mark_blocked(QuicStreams& s, int d);

// Checks the MAX_STREAMS trigger of a direction (RFC 9000 §4.6).
void streams_check_max_streams(QuicStreams& s, int dir);

// Closes the connection with INTERNAL_ERROR and `reason` (a table the peer
// can fill is full). Returns StreamLimitError, or OutOfMemory.
Error streams_limit_close(QuicConnection& c, const char* reason);

} // namespace velk
