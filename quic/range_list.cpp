// Sorted disjoint ranges in a growable array.
#include "quic/range_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velk {

namespace {

// Index of the first range whose high end is >= v (count when none).
size_t first_ending_at_or_after(const RangeList& s, uint64_t v) {
    // Binary search; it relies on the ranges being sorted and disjoint, which makes their high
    // ends ascend.
    const ValueRange* at = std::partition_point(s.ranges, s.ranges + s.count,
                                                [v](const ValueRange& r) { return r.high < v; });
    return size_t(at - s.ranges);
}

// Must succeed before insert_at, which does not check capacity. Capacity goes 0, 4, 8, 16; on
// failure the old array and its contents remain valid.
bool reserve_one(RangeList& s) {
    if (s.count < s.cap) return true;
    const size_t cap = s.cap ? s.cap * 2 : 4;
    if (cap > SIZE_MAX / sizeof(ValueRange)) return false;
    void* p = std::realloc(s.ranges, cap * sizeof(ValueRange));
    if (!p) return false;
    s.ranges = static_cast<ValueRange*>(p);
    s.cap = cap;
    return true;
}

void insert_at(RangeList& s, size_t i, ValueRange r) {
    std::memmove(&s.ranges[i + 1], &s.ranges[i], (s.count - i) * sizeof(ValueRange));
    s.ranges[i] = r;
    s.count++;
}

void erase_at(RangeList& s, size_t i, size_t n) {
    std::memmove(&s.ranges[i], &s.ranges[i + n], (s.count - i - n) * sizeof(ValueRange));
    s.count -= n;
}

} // namespace

RangeList::~RangeList() {
    std::free(ranges);
}

bool range_list_contains(const RangeList& s, uint64_t v) {
    const size_t i = first_ending_at_or_after(s, v);
    return i < s.count && s.ranges[i].low <= v;
}

// Requires low <= high. Adjacent ranges merge too: adding [4,6] to [1,3] and [7,9] finds i = 0 and
// j = 2 and leaves [1,9].
Error range_list_add(RangeList& s, uint64_t low, uint64_t high, size_t max_ranges) {
    // The first range that ends at or after low - 1 may touch the new one.
    size_t i = first_ending_at_or_after(s, low == 0 ? 0 : low - 1);
    // Ranges i..j-1 overlap or touch [low, high].
    size_t j = i;
    // With high at its maximum, high + 1 would wrap to 0; every remaining range then touches the
    // new one.
    while (j < s.count && (high == ~uint64_t(0) || s.ranges[j].low <= high + 1))
        j++;
    if (j == i) {
        // The limit applies only to a new separate range; merging never raises the count.
        if (s.count >= max_ranges) return Error::TooLarge;
        if (!reserve_one(s)) return Error::OutOfMemory;
        insert_at(s, i, ValueRange{low, high});
        return Error::Ok;
    }
    if (s.ranges[i].low < low) low = s.ranges[i].low;
    if (s.ranges[j - 1].high > high) high = s.ranges[j - 1].high;
    s.ranges[i] = ValueRange{low, high};
    erase_at(s, i + 1, j - i - 1);
    return Error::Ok;
}

Error range_list_remove(RangeList& s, uint64_t low, uint64_t high) {
    size_t i = first_ending_at_or_after(s, low);
    if (i == s.count || s.ranges[i].low > high) return Error::Ok;
    ValueRange& r = s.ranges[i];
    if (r.low < low && r.high > high) { // split
        if (!reserve_one(s)) return Error::OutOfMemory;
        // Read through s.ranges, not `r`: reserve_one may have moved the array, leaving `r`
        // dangling. Removing [4,6] from [1,9] gives [1,3] and [7,9].
        const ValueRange upper{high + 1, s.ranges[i].high};
        s.ranges[i].high = low - 1;
        insert_at(s, i + 1, upper);
        return Error::Ok;
    }
    if (r.low < low) { // keep the part below
        r.high = low - 1;
        i++;
    }
    size_t j = i;
    while (j < s.count && s.ranges[j].high <= high)
        j++;
    // Ranges i to j - 1 lie wholly inside the removed span; the next may still lose its lower
    // part.
    erase_at(s, i, j - i);
    if (i < s.count && s.ranges[i].low <= high) s.ranges[i].low = high + 1;
    return Error::Ok;
}

// With [1,3] and [7,9], v = 8 drops the first range and trims the second to [8,9].
void range_list_remove_below(RangeList& s, uint64_t v) {
    if (v == 0 || s.count == 0 || s.ranges[0].low >= v) return;
    const size_t i = first_ending_at_or_after(s, v);
    erase_at(s, 0, i);
    if (s.count && s.ranges[0].low < v) s.ranges[0].low = v;
}

void range_list_free(RangeList& s) {
    std::free(s.ranges);
    // Resetting the fields keeps the list usable and makes the destructor's later free a no-op.
    s.ranges = nullptr;
    s.count = s.cap = 0;
}

} // namespace velk
