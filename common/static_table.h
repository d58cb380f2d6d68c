// Static header tables (HPACK's RFC 7541 Appendix A, QPACK's RFC 9204
// Appendix A) and the lookup both encoders use: entries grouped by name
// length and, within a length, by name, so a lookup compares one name per
// distinct name of the right length and then only the values of that name.
// The grouping is computed at compile time from the generated tables.
#pragma once

#include "common/copy.h"
#include "common/span.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk {

// A hash of a field name from its length and its first and last (up to)
// eight bytes, the same at compile time and at run time (little-endian
// loads on any host): cheap, and names differ there. Lookups that use it
// compare the whole name anyway.
namespace static_table_detail {

template <class C> constexpr uint64_t load_le(const C* p, size_t n) {
    if (!std::is_constant_evaluated() && (n == 8 || n == 4)) {
        uint64_t v = 0;
        if (n == 8) {
            std::memcpy(&v, p, 8);
        } else {
            uint32_t w = 0;
            std::memcpy(&w, p, 4);
            if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
            return w;
        }
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        return v;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= uint64_t(uint8_t(p[i])) << (8 * i);
    return v;
}

} // namespace static_table_detail

template <class C> constexpr uint32_t field_name_hash(const C* p, size_t n) {
    using static_table_detail::load_le;
    uint64_t a = 0, b = 0;
    if (n >= 8) {
        a = load_le(p, 8);
        b = load_le(p + n - 8, 8);
    } else if (n >= 4) {
        a = load_le(p, 4);
        b = load_le(p + n - 4, 4);
    } else {
        a = load_le(p, n);
    }
    const uint64_t h = a * 0x9e3779b97f4a7c15ull ^ b * 0xc2b2ae3d27d4eb4full ^ n;
    return uint32_t(h >> 32) ^ uint32_t(h);
}

inline uint32_t field_name_hash(ByteSpan name) {
    return field_name_hash(name.ptr, size_t(name.len));
}

struct StaticTableEntry {
    const char* name;
    unsigned char name_len;
    const char* value;
    unsigned char value_len;
};

// Longest static name (+1) that the index groups; longer names never match.
inline constexpr unsigned kStaticMaxName = 40;

// Slots of the name hash table (a power of two, well above the number of
// distinct static names).
inline constexpr unsigned kStaticNameSlots = 256;

template <size_t N> struct StaticTableIndex {
    // Entries with a name of length L: order[start[L] .. start[L + 1]), sorted
    // by name, then by position; run_end[k] ends the run of one name.
    uint8_t start[kStaticMaxName + 1];
    uint8_t order[N];
    uint8_t run_end[N];
    // Open addressing on field_name_hash: 1 + the start k of a name's run, 0
    // for an empty slot.
    uint8_t slots[kStaticNameSlots];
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
    for (unsigned k = 0; k < n; k = ix.run_end[k]) {
        const StaticTableEntry& e = table[ix.order[k]];
        unsigned h = field_name_hash(e.name, e.name_len) % kStaticNameSlots;
        while (ix.slots[h] != 0)
            h = (h + 1) % kStaticNameSlots;
        ix.slots[h] = uint8_t(k + 1);
    }
    return ix;
}

// The run of entries whose name equals `name`: positions order[*begin ..
// *end), lowest position first. Returns false when no entry has that name.
template <size_t N>
inline bool static_table_find_name(const StaticTableIndex<N>& ix,
                                   const StaticTableEntry (&table)[N], ByteSpan name,
                                   unsigned* begin, unsigned* end) {
    if (name.len >= kStaticMaxName || name.len == 0) return false;
    for (unsigned h = field_name_hash(name) % kStaticNameSlots;; h = (h + 1) % kStaticNameSlots) {
        const unsigned v = ix.slots[h];
        if (v == 0) return false;
        const StaticTableEntry& e = table[ix.order[v - 1]];
        if (e.name_len == name.len && equal_short(e.name, name.ptr, size_t(name.len))) {
            *begin = v - 1;
            *end = ix.run_end[v - 1];
            return true;
        }
    }
}

} // namespace velk
