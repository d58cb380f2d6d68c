// Outgoing datagrams.
#include "quic/datagram_queue.h"

#include <cstring>

namespace velk {

// Testing `size` against the limit first keeps the subtraction from wrapping; with 4194204 bytes
// queued, 100 more fit and 101 do not.
bool datagram_queue_has_room(const DatagramQueue& q, uint64_t size) {
    return size <= kMaxQueuedDatagramBytes && q.bytes.len <= kMaxQueuedDatagramBytes - size;
}

Error datagram_queue_commit(DatagramQueue& q, size_t start, bool has_path, uint64_t path_id) {
    DatagramEntry e;
    e.offset = start;
    e.length = q.bytes.len - start;
    e.path_id = path_id;
    e.has_path = has_path;
    if (!buffer_append(q.entries, &e, sizeof e)) {
        // Without an entry these bytes would belong to no datagram, so they are dropped and
        // `count` stays unchanged.
        q.bytes.len = start;
        return Error::OutOfMemory;
    }
    q.count++;
    return Error::Ok;
}

void datagram_queue_truncate(DatagramQueue& q, size_t start) {
    // Entries are not touched, so `start` must not lie below the end of the last committed
    // datagram.
    if (start < q.bytes.len) q.bytes.len = start;
}

DatagramEntry datagram_queue_entry(const DatagramQueue& q, size_t i) {
    DatagramEntry e;
    // Entries are stored as raw bytes, hence the copy; `i` is not checked here.
    std::memcpy(&e, q.entries.data + i * sizeof e, sizeof e);
    return e;
}

ByteSpan datagram_queue_bytes(const DatagramQueue& q, size_t i) {
    const DatagramEntry e = datagram_queue_entry(q, i);
    return ByteSpan(q.bytes.data + e.offset, e.length);
}

void datagram_queue_clear(DatagramQueue& q) {
    q.bytes.len = 0;
    q.entries.len = 0;
    q.count = 0;
}

void datagram_queue_free(DatagramQueue& q) {
    buffer_free(q.bytes);
    buffer_free(q.entries);
    q.count = 0;
}

} // namespace velk
