// FieldTable: the dynamic table storage shared by HPACK (RFC 7541 §2.3.2) and
// QPACK (RFC 9204 §3.2): entries oldest first, each (name, value) with a size
// of name length + value length + 32, evicted oldest first.
//
// Entry bytes (name then value) sit in a byte ring whose capacity is the
// largest maximum size the table may ever take; entry records sit in a second
// ring, oldest first. Since every entry also counts 32 bytes of overhead, the
// bytes of all live entries always fit the byte ring, and an entry's bytes may
// wrap around its end. Eviction only moves the ring heads.
//
// The table knows nothing of indexing: HPACK numbers entries newest first
// after its static table, QPACK gives each an absolute index (its insertion
// number) and decides itself when eviction is allowed.
#pragma once

#include "common/copy.h"
#include "common/error.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk {

// RFC 7541 §4.1, RFC 9204 §3.2.1: an entry's size is name length + value
// length + 32.
inline constexpr uint64_t kFieldEntryOverhead = 32;

struct FieldTableEntry {
    uint32_t offset; // start of the name in the byte ring
    uint32_t name_len;
    uint32_t value_len;
};

// The entry's size as the table counts it.
inline uint64_t field_table_entry_size(const FieldTableEntry& e) {
    return uint64_t(e.name_len) + e.value_len + kFieldEntryOverhead;
}

struct FieldTable {
    uint8_t* bytes = nullptr; // byte ring, `capacity` bytes
    FieldTableEntry* entries = nullptr;
    uint32_t capacity = 0;   // largest maximum size this table supports
    uint32_t entry_cap = 0;  // capacity / 32 + 1
    uint32_t first = 0;      // index in `entries` of the oldest entry
    uint32_t count = 0;      // live entries
    uint32_t byte_first = 0; // ring offset of the oldest entry's bytes
    uint32_t byte_used = 0;  // live bytes in the ring
    uint64_t size = 0;       // sum of entry sizes (with overhead)
    uint64_t max_size = 0;   // current maximum size (<= capacity)
};

// Allocates the storage of a table whose maximum size may reach `capacity`
// and sets the current maximum to `capacity`. Returns Ok or OutOfMemory.
Error field_table_init(FieldTable& t, uint32_t capacity);
// Releases the storage; the table is then empty with capacity 0.
void field_table_free(FieldTable& t);

// Sets the current maximum size (the caller has checked it is <= capacity)
// and evicts the oldest entries until the table fits. Cannot fail.
void field_table_set_max_size(FieldTable& t, uint64_t max_size);

// Removes the oldest entry; requires t.count > 0.
void field_table_evict_oldest(FieldTable& t);

// Inserts (name, value) as the newest entry, evicting the oldest entries
// first (RFC 7541 §4.4). An entry larger than the current maximum empties the
// table and is not inserted. `name` and `value` must not point into the
// table's own storage. Cannot fail.
void field_table_insert(FieldTable& t, ByteSpan name, ByteSpan value);

// The position in `entries` of the entry `i` places after the oldest
// (i < t.count).
inline uint32_t field_table_slot(const FieldTable& t, uint32_t i) {
    const uint32_t s = t.first + i;
    return s >= t.entry_cap ? s - t.entry_cap : s;
}

// field_table_get: entry `i` counted from the newest (0 = newest);
// field_table_oldest: entry `i` counted from the oldest (0 = oldest). Both
// require i < t.count.
inline const FieldTableEntry& field_table_get(const FieldTable& t, uint32_t i) {
    return t.entries[field_table_slot(t, t.count - 1 - i)];
}
inline const FieldTableEntry& field_table_oldest(const FieldTable& t, uint32_t i) {
    return t.entries[field_table_slot(t, i)];
}

namespace field_table_detail {

// The byte ring holds an entry's bytes from `at` on, wrapping at the end.
inline void ring_read(const FieldTable& t, uint32_t at, uint32_t n, uint8_t* out) {
    if (n == 0) return;
    const uint32_t room = t.capacity - at;
    if (n <= room) {
        copy_short(out, t.bytes + at, n);
    } else {
        std::memcpy(out, t.bytes + at, room);
        std::memcpy(out + room, t.bytes, n - room);
    }
}

inline bool ring_equals(const FieldTable& t, uint32_t at, ByteSpan s) {
    if (s.len == 0) return true;
    const uint32_t room = t.capacity - at;
    if (s.len <= room) return equal_short(t.bytes + at, s.ptr, size_t(s.len));
    return std::memcmp(t.bytes + at, s.ptr, room) == 0 &&
           std::memcmp(t.bytes, s.ptr + room, s.len - room) == 0;
}

inline uint32_t value_at(const FieldTable& t, const FieldTableEntry& e) {
    const uint32_t at = e.offset + e.name_len;
    return at >= t.capacity ? at - t.capacity : at;
}

} // namespace field_table_detail

// Copies an entry's name to `name_out` and its value to `value_out` (null:
// name only), which must hold name_len and value_len bytes.
inline void field_table_copy(const FieldTable& t, const FieldTableEntry& e, uint8_t* name_out,
                             uint8_t* value_out) {
    field_table_detail::ring_read(t, e.offset, e.name_len, name_out);
    if (value_out)
        field_table_detail::ring_read(t, field_table_detail::value_at(t, e), e.value_len,
                                      value_out);
}

// Whether the entry's name (value) equals the given bytes.
inline bool field_table_name_equals(const FieldTable& t, const FieldTableEntry& e, ByteSpan name) {
    return e.name_len == name.len && field_table_detail::ring_equals(t, e.offset, name);
}
inline bool field_table_value_equals(const FieldTable& t, const FieldTableEntry& e,
                                     ByteSpan value) {
    return e.value_len == value.len &&
           field_table_detail::ring_equals(t, field_table_detail::value_at(t, e), value);
}

} // namespace velk
