// The outgoing datagram queue of a connection: every queued datagram back to
// back in one byte buffer, and per datagram an entry with its place in the
// buffer and the path it is meant for. Packets are written and sealed in
// place at the end of the buffer; a packet that fails half-way is cut off
// again (datagram_queue_truncate).
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// Most bytes the queue holds before sending stops until the caller drains it
// (a sender sees Blocked and tries again at its next trigger).
inline constexpr uint64_t kMaxQueuedDatagramBytes = uint64_t(4) << 20;

struct DatagramEntry {
    uint64_t offset = 0; // in the byte buffer
    uint64_t length = 0;
    uint64_t path_id = 0; // the path's id when has_path
    bool has_path = false;
};

struct DatagramQueue {
    ByteBuffer bytes;
    ByteBuffer entries; // DatagramEntry records
    size_t count = 0;
};

// Whether `size` more bytes may be queued.
bool datagram_queue_has_room(const DatagramQueue& q, uint64_t size);

// Records the bytes appended since `start` (the buffer length before the
// packet was written) as one datagram for the path. Errors: OutOfMemory (the
// bytes are cut off again).
Error datagram_queue_commit(DatagramQueue& q, size_t start, bool has_path, uint64_t path_id);

// Cuts the byte buffer back to `start` (a packet abandoned half-way).
void datagram_queue_truncate(DatagramQueue& q, size_t start);

// The entry of datagram `i` (< count) and its bytes.
DatagramEntry datagram_queue_entry(const DatagramQueue& q, size_t i);
ByteSpan datagram_queue_bytes(const DatagramQueue& q, size_t i);

// Empties the queue, keeping the storage.
void datagram_queue_clear(DatagramQueue& q);

// Frees the storage.
void datagram_queue_free(DatagramQueue& q);

} // namespace velk
