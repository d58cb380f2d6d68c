// The HPACK header tables (RFC 7541 §2.3): the 61-entry static table and the
// dynamic table of one decoding context.
//
// Dynamic table storage: entry bytes (name then value) sit in a byte ring whose
// capacity is the largest maximum size the table may ever take; entry records
// sit in a second ring, oldest first. Since every entry also counts 32 bytes of
// overhead, the bytes of all live entries always fit the byte ring, and an
// entry's bytes may wrap around its end. Eviction only moves the ring heads.
#pragma once

#include "common/error.h"
#include "common/span.h"
#include "http2/hpack_static_table.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// RFC 7541 §4.1: an entry's size is name length + value length + 32.
inline constexpr uint64_t kHpackEntryOverhead = 32;

struct HpackTableEntry {
    uint32_t offset; // start of the name in the byte ring
    uint32_t name_len;
    uint32_t value_len;
};

struct HpackDynamicTable {
    uint8_t* bytes = nullptr; // byte ring, capacity == capacity
    HpackTableEntry* entries = nullptr;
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
Error hpack_table_init(HpackDynamicTable& t, uint32_t capacity);
// Releases the storage; the table is then empty with capacity 0.
void hpack_table_free(HpackDynamicTable& t);

// Sets the current maximum size (the caller has checked it is <= capacity)
// and evicts the oldest entries until the table fits. Cannot fail.
void hpack_table_set_max_size(HpackDynamicTable& t, uint64_t max_size);

// RFC 7541 §4.4: inserts (name, value) as the newest entry, evicting the
// oldest entries first. An entry larger than the current maximum empties the
// table and is not inserted. `name` and `value` must not point into the
// table's own storage. Cannot fail.
void hpack_table_insert(HpackDynamicTable& t, ByteSpan name, ByteSpan value);

// Dynamic entry `i` (0 = newest). hpack_table_copy copies an entry's name to `name_out`
// and `value_out` (null: name only), which must hold name_len and value_len
// bytes. hpack_table_get returns entry `i`; requires i < t.count.
const HpackTableEntry& hpack_table_get(const HpackDynamicTable& t, uint32_t i);
void hpack_table_copy(const HpackDynamicTable& t, const HpackTableEntry& e, uint8_t* name_out,
                      uint8_t* value_out);

// Static entry lookups, `index` in 1..61.
inline ByteSpan hpack_static_name(uint64_t index) {
    const HpackStaticEntry& e = kHpackStaticTable[index - 1];
    return ByteSpan(e.name, e.name_len);
}
inline ByteSpan hpack_static_value(uint64_t index) {
    const HpackStaticEntry& e = kHpackStaticTable[index - 1];
    return ByteSpan(e.value, e.value_len);
}

// The lowest static index whose name equals `name` byte for byte, or 0.
uint32_t hpack_static_find_name(ByteSpan name);

} // namespace velk
