#include "http2/hpack_table.h"

#include <cstdlib>
#include <cstring>

namespace velk {

Error hpack_table_init(HpackDynamicTable& t, uint32_t capacity) {
    hpack_table_free(t);
    const uint32_t entry_cap = capacity / uint32_t(kHpackEntryOverhead) + 1;
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(capacity ? capacity : 1));
    auto* entries = static_cast<HpackTableEntry*>(std::malloc(sizeof(HpackTableEntry) * entry_cap));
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

void hpack_table_free(HpackDynamicTable& t) {
    std::free(t.bytes);
    std::free(t.entries);
    t = HpackDynamicTable{};
}

static void evict_oldest(HpackDynamicTable& t) {
    const HpackTableEntry& e = t.entries[t.first];
    const uint32_t n = e.name_len + e.value_len;
    t.byte_first = uint32_t((uint64_t(t.byte_first) + n) % (t.capacity ? t.capacity : 1));
    t.byte_used -= n;
    t.size -= n + kHpackEntryOverhead;
    t.first = (t.first + 1) % t.entry_cap;
    t.count--;
    if (t.count == 0) t.byte_first = 0;
}

void hpack_table_set_max_size(HpackDynamicTable& t, uint64_t max_size) {
    t.max_size = max_size;
    while (t.size > t.max_size)
        evict_oldest(t);
}

static void ring_write(HpackDynamicTable& t, uint32_t at, ByteSpan s) {
    if (s.len == 0) return;
    const uint32_t room = t.capacity - at;
    if (s.len <= room) {
        std::memcpy(t.bytes + at, s.ptr, s.len);
    } else {
        std::memcpy(t.bytes + at, s.ptr, room);
        std::memcpy(t.bytes, s.ptr + room, s.len - room);
    }
}

static void ring_read(const HpackDynamicTable& t, uint32_t at, uint32_t n, uint8_t* out) {
    if (n == 0) return;
    const uint32_t room = t.capacity - at;
    if (n <= room) {
        std::memcpy(out, t.bytes + at, n);
    } else {
        std::memcpy(out, t.bytes + at, room);
        std::memcpy(out + room, t.bytes, n - room);
    }
}

void hpack_table_insert(HpackDynamicTable& t, ByteSpan name, ByteSpan value) {
    const uint64_t esize = name.len + value.len + kHpackEntryOverhead;
    if (esize > t.max_size) {
        while (t.count > 0)
            evict_oldest(t);
        return;
    }
    while (t.size + esize > t.max_size)
        evict_oldest(t);
    // Live bytes <= max_size - 32 * count <= capacity, so the entry fits the ring.
    const uint32_t at = uint32_t((uint64_t(t.byte_first) + t.byte_used) % t.capacity);
    ring_write(t, at, name);
    ring_write(t, uint32_t((uint64_t(at) + name.len) % t.capacity), value);
    const uint32_t slot = (t.first + t.count) % t.entry_cap;
    t.entries[slot] = HpackTableEntry{at, uint32_t(name.len), uint32_t(value.len)};
    t.count++;
    t.byte_used += uint32_t(name.len + value.len);
    t.size += esize;
}

const HpackTableEntry& hpack_table_get(const HpackDynamicTable& t, uint32_t i) {
    return t.entries[(t.first + t.count - 1 - i) % t.entry_cap];
}

void hpack_table_copy(const HpackDynamicTable& t, const HpackTableEntry& e, uint8_t* name_out,
                      uint8_t* value_out) {
    ring_read(t, e.offset, e.name_len, name_out);
    if (!value_out) return;
    ring_read(t, uint32_t((uint64_t(e.offset) + e.name_len) % t.capacity), e.value_len, value_out);
}

namespace {

// Static entries grouped by name length (lowest index first within a group),
// so a lookup compares only names of the right length.
constexpr unsigned kMaxStaticName = 32;

struct NameIndex {
    uint8_t start[kMaxStaticName + 1]; // group of length L: order[start[L] .. start[L + 1])
    uint8_t order[kHpackStaticCount];
};

constexpr NameIndex build_name_index() {
    NameIndex ix{};
    unsigned n = 0;
    for (unsigned len = 0; len < kMaxStaticName; len++) {
        ix.start[len] = uint8_t(n);
        for (unsigned i = 0; i < kHpackStaticCount; i++)
            if (kHpackStaticTable[i].name_len == len) ix.order[n++] = uint8_t(i);
    }
    ix.start[kMaxStaticName] = uint8_t(n);
    return ix;
}

constexpr NameIndex kNameIndex = build_name_index();
static_assert(kNameIndex.start[kMaxStaticName] == kHpackStaticCount, "every name indexed");

} // namespace

uint32_t hpack_static_find_name(ByteSpan name) {
    if (name.len >= kMaxStaticName) return 0;
    const unsigned len = unsigned(name.len);
    for (unsigned k = kNameIndex.start[len]; k < kNameIndex.start[len + 1]; k++) {
        const HpackStaticEntry& e = kHpackStaticTable[kNameIndex.order[k]];
        if (std::memcmp(e.name, name.ptr, len) == 0) return kNameIndex.order[k] + 1u;
    }
    return 0;
}

} // namespace velk
