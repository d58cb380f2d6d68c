// RangeSet: a small set of unsigned 64-bit values kept as at most
// kRangeSetCapacity disjoint inclusive ranges, in ascending order, touching
// ranges merged. Fixed storage inside the record: nothing is allocated, so
// nothing can fail for lack of memory. Used for received packet numbers and
// for byte ranges of reassembly and retransmission.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

inline constexpr size_t kRangeSetCapacity = 32;

// Inclusive: low <= high.
struct ValueRange {
    uint64_t low = 0;
    uint64_t high = 0;
};

struct RangeSet {
    ValueRange ranges[kRangeSetCapacity];
    size_t count = 0;
};

// Whether `v` lies in one of the ranges.
bool range_set_contains(const RangeSet& s, uint64_t v);

// Adds [low, high] (low <= high), merging every range it overlaps or touches.
// Returns false, leaving the set unchanged, when the range would need a slot
// of its own and the set already holds kRangeSetCapacity ranges.
bool range_set_add(RangeSet& s, uint64_t low, uint64_t high);

// Removes every value in [low, high] (low <= high). Returns false, leaving the
// set unchanged, when that would split a range in two and the set is full.
bool range_set_remove(RangeSet& s, uint64_t low, uint64_t high);

// Removes the lowest range. Nothing to do on an empty set.
void range_set_remove_lowest(RangeSet& s);

inline bool range_set_empty(const RangeSet& s) {
    return s.count == 0;
}

} // namespace velk
