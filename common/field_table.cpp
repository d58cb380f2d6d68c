#include "common/field_table.h"

#include <cstdlib>
#include <cstring>

namespace velk {

Error field_table_init(FieldTable& t, uint32_t capacity) {
    field_table_free(t);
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
        std::memcpy(t.bytes + at, s.ptr, room);
        std::memcpy(t.bytes, s.ptr + room, s.len - room);
    }
}

static void ring_read(const FieldTable& t, uint32_t at, uint32_t n, uint8_t* out) {
    if (n == 0) return;
    const uint32_t room = t.capacity - at;
    if (n <= room) {
        std::memcpy(out, t.bytes + at, n);
    } else {
        std::memcpy(out, t.bytes + at, room);
        std::memcpy(out + room, t.bytes, n - room);
    }
}

static bool ring_equals(const FieldTable& t, uint32_t at, ByteSpan s) {
    if (s.len == 0) return true;
    const uint32_t room = t.capacity - at;
    if (s.len <= room) return std::memcmp(t.bytes + at, s.ptr, s.len) == 0;
    return std::memcmp(t.bytes + at, s.ptr, room) == 0 &&
           std::memcmp(t.bytes, s.ptr + room, s.len - room) == 0;
}

void field_table_insert(FieldTable& t, ByteSpan name, ByteSpan value) {
    const uint64_t esize = name.len + value.len + kFieldEntryOverhead;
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

void field_table_copy(const FieldTable& t, const FieldTableEntry& e, uint8_t* name_out,
                      uint8_t* value_out) {
    ring_read(t, e.offset, e.name_len, name_out);
    if (!value_out) return;
    ring_read(t, uint32_t((uint64_t(e.offset) + e.name_len) % t.capacity), e.value_len, value_out);
}

bool field_table_name_equals(const FieldTable& t, const FieldTableEntry& e, ByteSpan name) {
    return e.name_len == name.len && ring_equals(t, e.offset, name);
}

bool field_table_value_equals(const FieldTable& t, const FieldTableEntry& e, ByteSpan value) {
    return e.value_len == value.len &&
           ring_equals(t, uint32_t((uint64_t(e.offset) + e.name_len) % t.capacity), value);
}

} // namespace velk
