/*
 * Backs both QPACK lookups: the static table through an index built at compile time, and a dynamic
 * table whose entries carry ever-growing insertion numbers. Storage and eviction belong to the
 * shared field table; this code adds the insertion count and, when asked, hash chains by name.
 * Inserting links the new entry at the head of its bucket, and finding walks that chain from
 * newest to oldest. A table starts with capacity 0, so qpack_table_set_capacity must raise it
 * before the first insert.
 */
#include "http3/qpack_table.h"

#include <cstdlib>
#include <cstring>

namespace velk {

namespace {

constexpr auto kIndex = build_static_table_index(kQpackStaticTable);
static_assert(kIndex.start[kStaticMaxName] == kQpackStaticCount, "every name indexed");

constexpr uint64_t kNone = UINT64_MAX;

} // namespace

int qpack_static_find(ByteSpan name, ByteSpan value, int* name_index) {
    unsigned begin = 0, end = 0;
    if (!static_table_find_name(kIndex, kQpackStaticTable, name, &begin, &end)) {
        *name_index = -1;
        return -1;
    }
    *name_index = kIndex.order[begin];
    for (unsigned k = begin; k < end; k++) {
        const StaticTableEntry& e = kQpackStaticTable[kIndex.order[k]];
        if (e.value_len == value.len && equal_short(e.value, value.ptr, size_t(value.len)))
            return kIndex.order[k];
    }
    return -1;
}

Error qpack_table_init(QpackTable& q, uint32_t max_capacity, bool with_index) {
    qpack_table_free(q);
    if (Error e = field_table_init(q.t, max_capacity); !ok(e)) return e;
    q.t.max_size = 0;
    if (with_index) {
        q.hashes = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * q.t.entry_cap));
        q.next = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * q.t.entry_cap));
        q.heads = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * kQpackNameBuckets));
        if (!q.hashes || !q.next || !q.heads) {
            qpack_table_free(q);
            return Error::OutOfMemory;
        }
        // Only the heads need initial values: a slot's hash and link are reached through a head,
        // and insertion writes both first.
        for (uint32_t i = 0; i < kQpackNameBuckets; i++)
            q.heads[i] = kNone;
    }
    return Error::Ok;
}

void qpack_table_free(QpackTable& q) {
    field_table_free(q.t);
    std::free(q.hashes);
    std::free(q.next);
    std::free(q.heads);
    q.hashes = nullptr;
    q.next = nullptr;
    q.heads = nullptr;
    q.insert_count = 0;
}

void qpack_table_set_capacity(QpackTable& q, uint64_t capacity) {
    field_table_set_max_size(q.t, capacity);
}

void qpack_table_insert(QpackTable& q, ByteSpan name, ByteSpan value) {
    field_table_insert(q.t, name, value);
    if (q.hashes) {
        const uint32_t h = field_name_hash(name);
        const uint32_t slot = field_table_slot(q.t, q.t.count - 1);
        uint64_t& head = q.heads[h % kQpackNameBuckets];
        q.hashes[slot] = h;
        q.next[slot] = head;
        // insert_count is still the new entry's own absolute index here, so it must not grow until
        // the head is set.
        head = q.insert_count;
    }
    q.insert_count++;
}

void qpack_table_duplicate(QpackTable& q, uint64_t abs, uint8_t* scratch) {
    const FieldTableEntry& e = *qpack_table_entry(q, abs);
    field_table_copy(q.t, e, scratch, scratch + e.name_len);
    qpack_table_insert(q, ByteSpan(scratch, e.name_len),
                       ByteSpan(scratch + e.name_len, e.value_len));
}

void qpack_table_find(const QpackTable& q, ByteSpan name, ByteSpan value, uint64_t min_abs,
                      uint64_t* exact_abs, uint64_t* name_abs) {
    *exact_abs = kNone;
    *name_abs = kNone;
    const uint64_t oldest = qpack_table_oldest_abs(q);
    // Raising min_abs to the oldest live entry keeps abs - oldest from wrapping and ends the walk
    // before a link into an evicted slot is followed.
    if (min_abs < oldest) min_abs = oldest;
    const uint32_t h = field_name_hash(name);
    for (uint64_t abs = q.heads[h % kQpackNameBuckets]; abs != kNone && abs >= min_abs;) {
        const uint32_t slot = field_table_slot(q.t, uint32_t(abs - oldest));
        const FieldTableEntry& e = q.t.entries[slot];
        if (q.hashes[slot] == h && field_table_name_equals(q.t, e, name)) {
            if (*name_abs == kNone) *name_abs = abs;
            if (field_table_value_equals(q.t, e, value)) {
                *exact_abs = abs;
                return;
            }
        }
        abs = q.next[slot];
    }
}

Error qpack_decode_ric(uint64_t encoded, uint64_t max_entries, uint64_t insert_count,
                       uint64_t* ric) {
    if (encoded == 0) {
        *ric = 0;
        return Error::Ok;
    }
    const uint64_t full_range = 2 * max_entries;
    // This also rejects nonzero values when max_entries is 0, before the division by full_range.
    if (encoded > full_range) return Error::DecompressionFailed;
    const uint64_t max_value = insert_count + max_entries;
    // With max_entries 128 and insert_count 300, max_value is 428 and max_wrapped 256. Encoded 45
    // gives 300, which stands; encoded 200 gives 455, past 428, so one range of 256 comes off and
    // leaves 199.
    const uint64_t max_wrapped = max_value / full_range * full_range;
    uint64_t r = max_wrapped + encoded - 1;
    if (r > max_value) {
        if (r <= full_range) return Error::DecompressionFailed;
        r -= full_range;
    }
    // A count of zero is sent only as 0, so reaching it from a nonzero value is an error.
    if (r == 0) return Error::DecompressionFailed;
    *ric = r;
    return Error::Ok;
}

} // namespace velk
