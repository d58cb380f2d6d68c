#include "http3/stream_table.h"

#include <cstdlib>
#include <new>

namespace velk {

namespace {

size_t slot_of(uint64_t id, size_t capacity) {
    // Stream ids step by 4; mix the bits so that consecutive ids spread.
    uint64_t h = (id >> 2) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    return size_t(h) & (capacity - 1);
}

bool grow(H3StreamTable& t) {
    const size_t ncap = t.capacity ? t.capacity * 2 : 16;
    auto** slots = static_cast<H3Stream**>(std::calloc(ncap, sizeof(H3Stream*)));
    if (!slots) return false;
    for (size_t i = 0; i < t.capacity; i++) {
        H3Stream* s = t.slots[i];
        if (!s) continue;
        size_t j = slot_of(s->id, ncap);
        while (slots[j])
            j = (j + 1) & (ncap - 1);
        slots[j] = s;
    }
    std::free(t.slots);
    t.slots = slots;
    t.capacity = ncap;
    return true;
}

} // namespace

H3Stream* stream_table_find(const H3StreamTable& t, uint64_t id) {
    if (t.capacity == 0) return nullptr;
    for (size_t j = slot_of(id, t.capacity);; j = (j + 1) & (t.capacity - 1)) {
        H3Stream* s = t.slots[j];
        if (!s) return nullptr;
        if (s->id == id) return s;
    }
}

H3Stream* stream_table_insert(H3StreamTable& t, uint64_t id) {
    // Load stays at most one half, so probes end quickly and a slot is free.
    if ((t.count + 1) * 2 > t.capacity && !grow(t)) return nullptr;
    auto* s = new (std::nothrow) H3Stream();
    if (!s) return nullptr;
    s->id = id;
    size_t j = slot_of(id, t.capacity);
    while (t.slots[j])
        j = (j + 1) & (t.capacity - 1);
    t.slots[j] = s;
    t.count++;
    return s;
}

void stream_table_remove(H3StreamTable& t, H3Stream* s) {
    size_t j = slot_of(s->id, t.capacity);
    while (t.slots[j] != s)
        j = (j + 1) & (t.capacity - 1);
    // Backward-shift deletion: move later members of the probe run into the
    // hole when their home slot does not lie between the hole and them.
    size_t hole = j;
    for (size_t k = (hole + 1) & (t.capacity - 1); t.slots[k]; k = (k + 1) & (t.capacity - 1)) {
        const size_t home = slot_of(t.slots[k]->id, t.capacity);
        const bool between = hole <= k ? (home > hole && home <= k) : (home > hole || home <= k);
        if (!between) {
            t.slots[hole] = t.slots[k];
            hole = k;
        }
    }
    t.slots[hole] = nullptr;
    t.count--;
    delete s;
}

void stream_table_free(H3StreamTable& t) {
    for (size_t i = 0; i < t.capacity; i++)
        delete t.slots[i];
    std::free(t.slots);
    t.slots = nullptr;
    t.capacity = t.count = 0;
}

} // namespace velk
