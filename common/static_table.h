// Static header tables (HPACK's RFC 7541 Appendix A, QPACK's RFC 9204
// Appendix A) and the lookup both encoders use: entries grouped by name
// length and, within a length, by name, so a lookup compares one name per
// distinct name of the right length and then only the values of that name.
// The grouping is computed at compile time from the generated tables.
#pragma once

#include "common/span.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk {

struct StaticTableEntry {
    const char* name;
    unsigned char name_len;
    const char* value;
    unsigned char value_len;
};

// Longest static name (+1) that the index groups; longer names never match.
inline constexpr unsigned kStaticMaxName = 40;

template <size_t N> struct StaticTableIndex {
    // Entries with a name of length L: order[start[L] .. start[L + 1]), sorted
    // by name, then by position; run_end[k] ends the run of one name.
    uint8_t start[kStaticMaxName + 1];
    uint8_t order[N];
    uint8_t run_end[N];
};

namespace static_table_detail {

constexpr int compare(const StaticTableEntry& a, const StaticTableEntry& b) {
    for (unsigned i = 0; i < a.name_len; i++)
        if (a.name[i] != b.name[i]) return a.name[i] < b.name[i] ? -1 : 1;
    return 0;
}

} // namespace static_table_detail

template <size_t N>
constexpr StaticTableIndex<N> build_static_table_index(const StaticTableEntry (&table)[N]) {
    static_assert(N < 256, "positions are bytes");
    StaticTableIndex<N> ix{};
    unsigned n = 0;
    for (unsigned len = 0; len < kStaticMaxName; len++) {
        ix.start[len] = uint8_t(n);
        const unsigned begin = n;
        for (unsigned i = 0; i < N; i++)
            if (table[i].name_len == len) ix.order[n++] = uint8_t(i);
        // Stable insertion sort by name keeps positions ascending within a name.
        for (unsigned k = begin + 1; k < n; k++) {
            const uint8_t v = ix.order[k];
            unsigned j = k;
            while (j > begin &&
                   static_table_detail::compare(table[ix.order[j - 1]], table[v]) > 0) {
                ix.order[j] = ix.order[j - 1];
                j--;
            }
            ix.order[j] = v;
        }
        for (unsigned k = begin; k < n;) {
            unsigned e = k + 1;
            while (e < n &&
                   static_table_detail::compare(table[ix.order[k]], table[ix.order[e]]) == 0)
                e++;
            for (unsigned m = k; m < e; m++)
                ix.run_end[m] = uint8_t(e);
            k = e;
        }
    }
    ix.start[kStaticMaxName] = uint8_t(n);
    return ix;
}

// The run of entries whose name equals `name`: positions order[*begin ..
// *end), lowest position first. Returns false when no entry has that name.
template <size_t N>
inline bool static_table_find_name(const StaticTableIndex<N>& ix,
                                   const StaticTableEntry (&table)[N], ByteSpan name,
                                   unsigned* begin, unsigned* end) {
    if (name.len >= kStaticMaxName || name.len == 0) return false;
    const unsigned len = unsigned(name.len);
    for (unsigned k = ix.start[len]; k < ix.start[len + 1]; k = ix.run_end[k]) {
        const char* candidate = table[ix.order[k]].name;
        // Names of one length mostly differ in their last byte (":method",
        // ":scheme", ":status"); check it before the whole name.
        if (candidate[len - 1] == char(name.ptr[len - 1]) &&
            std::memcmp(candidate, name.ptr, len) == 0) {
            *begin = k;
            *end = ix.run_end[k];
            return true;
        }
    }
    return false;
}

} // namespace velk
