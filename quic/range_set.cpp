// Sorted disjoint ranges in fixed storage.
#include "quic/range_set.h"

#include <cstring>

namespace velk {

namespace {

void erase_at(RangeSet& s, size_t i, size_t n) {
    std::memmove(&s.ranges[i], &s.ranges[i + n], (s.count - i - n) * sizeof(ValueRange));
    s.count -= n;
}

void insert_at(RangeSet& s, size_t i, ValueRange r) {
    std::memmove(&s.ranges[i + 1], &s.ranges[i], (s.count - i) * sizeof(ValueRange));
    s.ranges[i] = r;
    s.count++;
}

// Whether two ranges overlap or are adjacent (no value lies between them).
bool touches(const ValueRange& a, uint64_t low, uint64_t high) {
    // a.high + 1 >= low without overflow, and high + 1 >= a.low likewise.
    return (a.high >= low || low - a.high == 1) && (high >= a.low || a.low - high == 1);
}

} // namespace

bool range_set_contains(const RangeSet& s, uint64_t v) {
    for (size_t i = 0; i < s.count; i++) {
        if (v < s.ranges[i].low) return false;
        if (v <= s.ranges[i].high) return true;
    }
    return false;
}

bool range_set_add(RangeSet& s, uint64_t low, uint64_t high) {
    // First range that ends at or after low - 1 (could touch or follow).
    size_t i = 0;
    while (i < s.count && !touches(s.ranges[i], low, high) && s.ranges[i].high < low)
        i++;
    // Ranges i..j-1 touch the new one.
    size_t j = i;
    while (j < s.count && touches(s.ranges[j], low, high))
        j++;
    if (j == i) {
        if (s.count == kRangeSetCapacity) return false;
        insert_at(s, i, ValueRange{low, high});
        return true;
    }
    ValueRange merged{s.ranges[i].low < low ? s.ranges[i].low : low,
                      s.ranges[j - 1].high > high ? s.ranges[j - 1].high : high};
    s.ranges[i] = merged;
    erase_at(s, i + 1, j - i - 1);
    return true;
}

bool range_set_remove(RangeSet& s, uint64_t low, uint64_t high) {
    size_t i = 0;
    while (i < s.count) {
        ValueRange& r = s.ranges[i];
        if (r.high < low) {
            i++;
            continue;
        }
        if (r.low > high) break;
        if (r.low < low && r.high > high) { // split
            if (s.count == kRangeSetCapacity) return false;
            insert_at(s, i + 1, ValueRange{high + 1, r.high});
            s.ranges[i].high = low - 1;
            return true;
        }
        if (r.low >= low && r.high <= high) { // wholly removed
            erase_at(s, i, 1);
            continue;
        }
        if (r.low < low)
            r.high = low - 1;
        else
            r.low = high + 1;
        i++;
    }
    return true;
}

void range_set_remove_lowest(RangeSet& s) {
    if (s.count) erase_at(s, 0, 1);
}

} // namespace velk
