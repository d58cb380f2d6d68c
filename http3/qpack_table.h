// The QPACK tables (RFC 9204 §3): lookups in the 99-entry static table, and
// the dynamic table with absolute indexing on top of the shared FieldTable.
//
// Absolute indices (RFC 9204 §3.2.4) are insertion numbers: the first entry
// ever inserted is 0. With `insert_count` insertions so far and `count` live
// entries, the live ones are insert_count - count .. insert_count - 1.
//
// The encoder also keeps a name index over its table: entries hashed by name
// into buckets, each bucket a chain from the newest entry of that hash to
// older ones. Eviction is oldest first, so a chain never needs unlinking: a
// walk simply stops at the first link below the oldest live entry.
#pragma once

#include "common/error.h"
#include "common/field_table.h"
#include "common/span.h"
#include "http3/qpack_static_table.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// Static entry lookups, `index` in 0..98.
inline ByteSpan qpack_static_name(uint64_t index) {
    const StaticTableEntry& e = kQpackStaticTable[index];
    return ByteSpan(e.name, e.name_len);
}
inline ByteSpan qpack_static_value(uint64_t index) {
    const StaticTableEntry& e = kQpackStaticTable[index];
    return ByteSpan(e.value, e.value_len);
}

// Looks (name, value) up in the static table. Returns the lowest index whose
// name and value both match, or -1; `*name_index` receives the lowest index
// whose name matches, or -1.
int qpack_static_find(ByteSpan name, ByteSpan value, int* name_index);

inline constexpr uint32_t kQpackNameBuckets = 64;

struct QpackTable {
    FieldTable t;              // storage; t.max_size is the capacity in force
    uint64_t insert_count = 0; // insertions so far (Duplicate included)
    // Name index (only when created with one): per live entry, at its
    // position in t.entries, its name hash (field_name_hash) and the
    // absolute index of the next older entry in its bucket (UINT64_MAX: none).
    uint32_t* hashes = nullptr;
    uint64_t* next = nullptr;
    uint64_t* heads = nullptr; // kQpackNameBuckets: newest entry per bucket, UINT64_MAX: none
};

// Allocates a table whose capacity may reach `max_capacity` bytes, with the
// name index when `with_index`. The capacity in force starts at 0 (RFC 9204
// §3.2.2). Returns Ok or OutOfMemory.
Error qpack_table_init(QpackTable& q, uint32_t max_capacity, bool with_index);
void qpack_table_free(QpackTable& q);

// Absolute index of the oldest live entry (== insert_count when empty).
inline uint64_t qpack_table_oldest_abs(const QpackTable& q) {
    return q.insert_count - q.t.count;
}

// The live entry with absolute index `abs`, or null when it was never
// inserted or has been evicted.
inline const FieldTableEntry* qpack_table_entry(const QpackTable& q, uint64_t abs) {
    if (abs >= q.insert_count || abs < qpack_table_oldest_abs(q)) return nullptr;
    return &field_table_get(q.t, uint32_t(q.insert_count - 1 - abs));
}

// Sets the capacity in force (<= the table's max capacity), evicting the
// oldest entries while the size exceeds it. Cannot fail.
void qpack_table_set_capacity(QpackTable& q, uint64_t capacity);

// Inserts (name, value), which must fit the capacity in force, evicting the
// oldest entries as needed; it gets absolute index insert_count, which then
// grows by one. `name` and `value` must not point into the table. Cannot fail.
void qpack_table_insert(QpackTable& q, ByteSpan name, ByteSpan value);

// RFC 9204 §4.3.4: inserts a copy of live entry `abs`, which may be among
// the entries the insert evicts. The entry passes through `scratch`, which
// holds its name and value (at most the table's max capacity bytes). Cannot
// fail.
void qpack_table_duplicate(QpackTable& q, uint64_t abs, uint8_t* scratch);

// Name index lookups (tables created with the index): the newest live entry
// whose name and value equal (name, value) goes to *exact_abs, the newest
// whose name equals `name` to *name_abs; UINT64_MAX when none. Entries below
// `min_abs` are not considered.
void qpack_table_find(const QpackTable& q, ByteSpan name, ByteSpan value, uint64_t min_abs,
                      uint64_t* exact_abs, uint64_t* name_abs);

// RFC 9204 §4.5.1.1: Required Insert Count on the wire. `max_entries` is
// floor(the decoder's announced maximum table capacity / 32).
inline uint64_t qpack_encode_ric(uint64_t ric, uint64_t max_entries) {
    return ric == 0 ? 0 : ric % (2 * max_entries) + 1;
}

// Reconstructs a Required Insert Count from its wire value, given the
// decoder's `insert_count`. Returns Ok, or DecompressionFailed for a value no
// conformant encoder could have produced.
Error qpack_decode_ric(uint64_t encoded, uint64_t max_entries, uint64_t insert_count,
                       uint64_t* ric);

} // namespace velk
