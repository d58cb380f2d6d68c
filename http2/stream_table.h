// H2StreamTable: the live streams of one HTTP/2 connection, a StreamMap from
// stream id to an owned H2Stream record.
//
// Iteration walks the slots in index order ("stream-table order"), which is
// no particular priority.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/stream_map.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// RFC 9113 §5.1 stream states. Reserved states never occur: this endpoint
// neither sends nor accepts PUSH_PROMISE.
enum class H2StreamState : uint8_t {
    Idle = 0,
    ReservedLocal = 1,
    ReservedRemote = 2,
    Open = 3,
    HalfClosedLocal = 4,
    HalfClosedRemote = 5,
    Closed = 6,
};

// One live stream. Created in state Open; a client's request parked until the
// server's concurrency limit admits it is Idle (its head waits in `head`).
struct H2Stream {
    uint32_t id = 0;
    H2StreamState state = H2StreamState::Open;
    // Receive side.
    uint32_t recv_credit = 0; // DATA bytes not yet returned by WINDOW_UPDATE (saturating)
    uint64_t body_received = 0;
    uint64_t content_length = 0;
    bool has_content_length = false;
    bool no_body = false;             // HEAD request, or 204/304 final response
    bool final_head_received = false; // request head (server), final response head (client)
    bool remote_end_seen = false;
    // Send side.
    int32_t send_window = 0;
    ByteBuffer parked;     // body bytes accepted and not yet written, from parked_off
    size_t parked_off = 0; // bytes of `parked` already written
    ByteBuffer trailers;   // HPACK-encoded trailers, when has_trailers
    ByteBuffer head;       // HPACK-encoded request head of a parked (Idle) stream
    bool has_trailers = false;
    bool fin_parked = false;
    bool final_response_sent = false;

    uint64_t parked_bytes() const { return parked.len - parked_off; }
};

// Fibonacci hashing spreads the odd (or even) ids of one side evenly.
struct H2StreamIdHash {
    size_t operator()(uint64_t id) const { return size_t((id * 0x9E3779B97F4A7C15ull) >> 32); }
};

// The live streams by id (stream_map_find, stream_map_insert: a new record
// is in state Open, stream_map_erase, stream_map_free).
using H2StreamTable = StreamMap<H2Stream, H2StreamIdHash>;

// What became of a stream id that has no record any more.
enum class H2Closed : uint8_t {
    Unused = 0,    // never opened: skipped by its opener, whose ids only increase
    Dropped = 1,   // reset or refused here (or removed for a reason not kept)
    Ended = 2,     // END_STREAM sent and received
    PeerReset = 3, // reset by the peer's RST_STREAM
};

// How many of the most recent stream ids the history covers.
inline constexpr uint32_t kH2HistoryIds = 4096;

// A bounded history of the client-initiated (odd) stream ids, the only ones
// this endpoint ever uses as it neither pushes nor accepts push: two bits per
// id over the kH2HistoryIds odd ids at and below `top`, a ring indexed by
// id / 2. 1 KiB per connection.
struct H2History {
    uint32_t top = 0; // highest id opened so far (0: none)
    uint64_t words[kH2HistoryIds / 32] = {};
};

// Records that odd `id`, above every id opened before, was opened: the ids
// skipped since the previous top become Unused and `id` itself Dropped until
// its end is known; ids falling out of the window are forgotten. Even ids and
// ids at or below the top are ignored.
void history_open_slow(H2History& h, uint32_t id);
// Records what became of `id`; ignored for ids outside the window.
inline void history_close(H2History& h, uint32_t id, H2Closed how);
// What became of `id`: false for even ids, ids above the top and ids older
// than the window (nothing is known of them).
inline bool history_find(const H2History& h, uint32_t id, H2Closed* how);

inline bool history_in_window(const H2History& h, uint32_t id) {
    return (id & 1) && id <= h.top && (h.top >> 1) - (id >> 1) < kH2HistoryIds;
}

inline void history_set(H2History& h, uint32_t id, H2Closed how) {
    const uint32_t k = (id >> 1) % kH2HistoryIds;
    const uint32_t shift = (k % 32) * 2;
    uint64_t& word = h.words[k / 32];
    word = (word & ~(uint64_t(3) << shift)) | (uint64_t(how) << shift);
}

inline void history_open(H2History& h, uint32_t id) {
    if (h.top && id == h.top + 2) { // the usual case: the next id
        h.top = id;
        history_set(h, id, H2Closed::Dropped);
        return;
    }
    history_open_slow(h, id);
}

inline void history_close(H2History& h, uint32_t id, H2Closed how) {
    if (history_in_window(h, id)) history_set(h, id, how);
}

inline bool history_find(const H2History& h, uint32_t id, H2Closed* how) {
    if (!history_in_window(h, id)) return false;
    const uint32_t k = (id >> 1) % kH2HistoryIds;
    *how = H2Closed((h.words[k / 32] >> ((k % 32) * 2)) & 3);
    return true;
}

} // namespace velk
