// H2StreamTable: the live streams of one HTTP/2 connection, a hash map from
// stream id to an owned H2Stream record (open addressing, linear probing,
// backward-shift deletion, so there are no tombstones).
//
// Iteration walks the slots in index order ("stream-table order"), which is
// no particular priority.
#pragma once

#include "common/buffer.h"
#include "common/error.h"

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

// One live stream. Created in state Open.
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
    bool has_trailers = false;
    bool fin_parked = false;
    bool final_response_sent = false;

    uint64_t parked_bytes() const { return parked.len - parked_off; }
};

struct H2StreamTable {
    H2Stream** slots = nullptr; // cap entries, null = empty
    uint32_t cap = 0;           // power of two, or 0 before the first insert
    uint32_t count = 0;
};

// Looks a stream up. Returns null when the id has no record.
H2Stream* stream_table_find(const H2StreamTable& t, uint32_t id);
// Creates a record for `id` (which must not be present) in state Open and
// returns it, or null when out of memory (table unchanged). The table owns it.
H2Stream* stream_table_insert(H2StreamTable& t, uint32_t id);
// Removes and frees the record for `id`, if any.
void stream_table_remove(H2StreamTable& t, uint32_t id);
// Frees every record and the table itself.
void stream_table_free(H2StreamTable& t);

} // namespace velk
