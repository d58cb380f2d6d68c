// Grouping of the outgoing queue into segmentation-offload batches.
#include "quic/connection.h"

#include <cstring>

namespace velk {

namespace {

// Two datagrams with no recorded address count as the same peer; one with an address and one
// without do not.
bool same_peer(const QuicOutgoing& a, const QuicOutgoing& b) {
    if (a.has_peer_address != b.has_peer_address) return false;
    return !a.has_peer_address ||
           (a.peer_address.len == b.peer_address.len &&
            std::memcmp(a.peer_address.ptr, b.peer_address.ptr, a.peer_address.len) == 0);
}

} // namespace

size_t quic_outgoing_batch(const QuicConnection& c, size_t first, size_t max_segments,
                           uint64_t max_bytes, QuicOutgoingBatch* out) {
    *out = QuicOutgoingBatch{};
    const size_t n = quic_outgoing_count(c);
    // `*out` was reset above, so a return of 0 comes with an empty batch.
    if (first >= n || max_segments == 0) return 0;
    const QuicOutgoing head = quic_outgoing_at(c, first);
    out->segment_size = head.data.len;
    out->bytes = head.data.len;
    out->has_peer_address = head.has_peer_address;
    out->peer_address = head.peer_address;
    // The head counts without a test against `max_bytes`, so a datagram larger than that limit
    // still comes out as a batch of one.
    size_t count = 1;
    // A shorter datagram ends the batch: only the last segment may be short.
    bool short_seen = false;
    for (size_t i = first + 1; i < n && count < max_segments && !short_seen; i++) {
        const QuicOutgoing o = quic_outgoing_at(c, i);
        // Lengths 1200, 1200, 700, 1200 give a count of 3 and 3100 bytes: 700 joins and ends the
        // batch.
        if (o.data.len > out->segment_size || o.data.len == 0 ||
            out->bytes + o.data.len > max_bytes || !same_peer(head, o))
            break;
        short_seen = o.data.len < out->segment_size;
        out->bytes += o.data.len;
        count++;
    }
    return count;
}

} // namespace velk
