// RangeList: a set of unsigned 64-bit values kept as disjoint inclusive
// ranges in ascending order, touching ranges merged, in a growable array
// found by binary search. The growable sibling of RangeSet, for sets whose
// number of ranges is bounded by the caller's own rule rather than by a
// fixed capacity (a stream's acknowledged and lost byte ranges, the indices
// of retired streams).
#pragma once

#include "common/error.h"
#include "quic/range_set.h"

#include <cstddef>
#include <cstdint>

namespace velk {

struct RangeList {
    ValueRange* ranges = nullptr; // owned
    size_t count = 0;
    size_t cap = 0;

    RangeList() = default;
    RangeList(const RangeList&) = delete;
    RangeList& operator=(const RangeList&) = delete;
    ~RangeList();
};

// Whether `v` lies in one of the ranges. O(log n).
bool range_list_contains(const RangeList& s, uint64_t v);

// Adds [low, high] (low <= high), merging every range it overlaps or
// touches. Errors, the set unchanged: TooLarge (the range needs a slot of its
// own and `max_ranges` ranges exist already), OutOfMemory.
Error range_list_add(RangeList& s, uint64_t low, uint64_t high, size_t max_ranges);

// Removes every value in [low, high] (low <= high). Errors: OutOfMemory
// (a range would split in two and no slot could be allocated; the set is
// unchanged).
Error range_list_remove(RangeList& s, uint64_t low, uint64_t high);

// Removes every value below `v`; never fails.
void range_list_remove_below(RangeList& s, uint64_t v);

inline bool range_list_empty(const RangeList& s) {
    return s.count == 0;
}

// Forgets every range, keeping the storage.
inline void range_list_clear(RangeList& s) {
    s.count = 0;
}

// Frees the storage.
void range_list_free(RangeList& s);

} // namespace velk
