// Received packet numbers per space.
#include "quic/ack_ranges.h"

namespace velk {

// Remembers received packet numbers in a bounded range set: when it is full the lowest range gives
// way, and floor rises so that forgotten numbers still count as duplicates.
bool received_is_duplicate(const ReceivedPackets& r, uint64_t pn) {
    return pn < r.floor || range_set_contains(r.ranges, pn);
}

void received_record(ReceivedPackets& r, uint64_t pn) {
    if (!range_set_add(r.ranges, pn, pn)) {
        // Full, and the number needs a range of its own.
        if (pn < r.ranges.ranges[0].low) return;
        range_set_remove_lowest(r.ranges);
        range_set_add(r.ranges, pn, pn);
    }
    if (r.ranges.count == kRangeSetCapacity && r.ranges.ranges[0].low > r.floor)
        r.floor = r.ranges.ranges[0].low;
}

size_t received_ack_ranges(const ReceivedPackets& r, AckRange* out) {
    const size_t n = r.ranges.count;
    // Ranges are stored lowest first and reported highest first: three come out as 2, 1, 0.
    for (size_t i = 0; i < n; i++)
        out[i] = AckRange{r.ranges.ranges[n - 1 - i].low, r.ranges.ranges[n - 1 - i].high};
    return n;
}

void received_clear(ReceivedPackets& r) {
    r = ReceivedPackets{};
}

} // namespace velk
