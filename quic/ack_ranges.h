// The packet numbers received in one packet number space, kept for duplicate
// detection and for the ACK frames we send: at most kRangeSetCapacity (32)
// ranges. When a new range would need a 33rd slot, the lowest range is
// forgotten (or the new number, when it lies below all of them); once the set
// is full, a floor remembers that everything below the lowest range counts as
// received, so a forgotten packet is still a duplicate.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "quic/frames.h"
#include "quic/range_set.h"

#include <cstddef>
#include <cstdint>

namespace velk {

struct ReceivedPackets {
    RangeSet ranges;
    uint64_t floor = 0; // every packet number below counts as received
};

// Whether `pn` was received already (or lies below the floor).
bool received_is_duplicate(const ReceivedPackets& r, uint64_t pn);

// Records `pn` (not a duplicate). Cannot fail; see above for what is
// forgotten when the set is full.
void received_record(ReceivedPackets& r, uint64_t pn);

// The ranges highest first, as ack_frame_write takes them; returns how many
// (0 when nothing was received). `out` has room for kRangeSetCapacity.
size_t received_ack_ranges(const ReceivedPackets& r, AckRange* out);

// Forgets everything (a discarded space).
void received_clear(ReceivedPackets& r);

} // namespace velk
