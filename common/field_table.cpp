/*
 * Keeps table entries in two rings, one for name and value bytes and one for the records that
 * locate them. Insertion evicts from the old end until the new entry fits, then writes behind the
 * newest. Both ends move by modular arithmetic, so live data is never shifted.
 */
#include "common/field_table.h"

#include <cstdlib>
#include <cstring>

namespace velk {

Error field_table_init(FieldTable& t, uint32_t capacity) {
    field_table_free(t);
    // Each entry counts at least 32 bytes, so capacity / 32 bounds the live entries; the extra
    // slot keeps the modulus nonzero when capacity is 0.
    const uint32_t entry_cap = capacity / uint32_t(kFieldEntryOverhead) + 1;
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(capacity ? capacity : 1));
    auto* entries = static_cast<FieldTableEntry*>(std::malloc(sizeof(FieldTableEntry) * entry_cap));
    if (!bytes || !entries) {
        std::free(bytes);
        std::free(entries);
        return Error::OutOfMemory;
    }
    t.bytes = bytes;
    t.entries = entries;
    t.capacity = capacity;
    t.entry_cap = entry_cap;
    t.max_size = capacity;
    return Error::Ok;
}

void field_table_free(FieldTable& t) {
    std::free(t.bytes);
    std::free(t.entries);
    // The null pointers make a repeated free harmless, which field_table_init needs because it
    // frees first.
    t = FieldTable{};
}

void field_table_evict_oldest(FieldTable& t) {
    const FieldTableEntry& e = t.entries[t.first];
    const uint32_t n = e.name_len + e.value_len;
    t.byte_first = uint32_t((uint64_t(t.byte_first) + n) % (t.capacity ? t.capacity : 1));
    t.byte_used -= n;
    t.size -= n + kFieldEntryOverhead;
    t.first = (t.first + 1) % t.entry_cap;
    t.count--;
    if (t.count == 0) t.byte_first = 0;
}

void field_table_set_max_size(FieldTable& t, uint64_t max_size) {
    t.max_size = max_size;
    while (t.size > t.max_size)
        field_table_evict_oldest(t);
}

static void ring_write(FieldTable& t, uint32_t at, ByteSpan s) {
    if (s.len == 0) return;
    const uint32_t room = t.capacity - at;
    if (s.len <= room) {
        std::memcpy(t.bytes + at, s.ptr, s.len);
    } else {
        // With capacity 100, at 95 and 8 bytes to write, room is 5: five bytes go to the end and
        // three to offset 0.
        std::memcpy(t.bytes + at, s.ptr, room);
        std::memcpy(t.bytes, s.ptr + room, s.len - room);
    }
}

void field_table_insert(FieldTable& t, ByteSpan name, ByteSpan value) {
    const uint64_t esize = name.len + value.len + kFieldEntryOverhead;
    // An entry counts at least 32, so a maximum of 0 ends here, before the modulo by capacity
    // below.
    if (esize > t.max_size) {
        while (t.count > 0)
            field_table_evict_oldest(t);
        return;
    }
    while (t.size + esize > t.max_size)
        field_table_evict_oldest(t);
    // Live bytes <= max_size - 32 * count <= capacity, so the entry fits the ring.
    const uint32_t at = uint32_t((uint64_t(t.byte_first) + t.byte_used) % t.capacity);
    ring_write(t, at, name);
    ring_write(t, uint32_t((uint64_t(at) + name.len) % t.capacity), value);
    const uint32_t slot = (t.first + t.count) % t.entry_cap;
    t.entries[slot] = FieldTableEntry{at, uint32_t(name.len), uint32_t(value.len)};
    t.count++;
    t.byte_used += uint32_t(name.len + value.len);
    t.size += esize;
}

} // namespace velk
