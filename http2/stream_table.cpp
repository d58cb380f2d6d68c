#include "http2/stream_table.h"

#include <cstdlib>
#include <new>

namespace velk {

static uint32_t slot_of(uint32_t id, uint32_t cap) {
    // Fibonacci hashing spreads the odd (or even) ids of one side evenly.
    return uint32_t((uint64_t(id) * 0x9E3779B97F4A7C15ull) >> 32) & (cap - 1);
}

H2Stream* stream_table_find(const H2StreamTable& t, uint32_t id) {
    if (t.cap == 0) return nullptr;
    for (uint32_t i = slot_of(id, t.cap);; i = (i + 1) & (t.cap - 1)) {
        H2Stream* s = t.slots[i];
        if (!s) return nullptr;
        if (s->id == id) return s;
    }
}

static void place(H2Stream** slots, uint32_t cap, H2Stream* s) {
    uint32_t i = slot_of(s->id, cap);
    while (slots[i])
        i = (i + 1) & (cap - 1);
    slots[i] = s;
}

static bool grow(H2StreamTable& t) {
    const uint32_t ncap = t.cap ? t.cap * 2 : 16;
    if (ncap < t.cap) return false;
    H2Stream** ns = static_cast<H2Stream**>(std::calloc(ncap, sizeof(H2Stream*)));
    if (!ns) return false;
    for (uint32_t i = 0; i < t.cap; i++)
        if (t.slots[i]) place(ns, ncap, t.slots[i]);
    std::free(t.slots);
    t.slots = ns;
    t.cap = ncap;
    return true;
}

H2Stream* stream_table_insert(H2StreamTable& t, uint32_t id) {
    // Keep the load at or below one half.
    if ((uint64_t(t.count) + 1) * 2 > t.cap && !grow(t)) return nullptr;
    H2Stream* s = new (std::nothrow) H2Stream();
    if (!s) return nullptr;
    s->id = id;
    place(t.slots, t.cap, s);
    t.count++;
    return s;
}

void stream_table_remove(H2StreamTable& t, uint32_t id) {
    if (t.cap == 0) return;
    const uint32_t mask = t.cap - 1;
    uint32_t i = slot_of(id, t.cap);
    while (t.slots[i] && t.slots[i]->id != id)
        i = (i + 1) & mask;
    if (!t.slots[i]) return;
    delete t.slots[i];
    t.slots[i] = nullptr;
    t.count--;
    // Backward-shift deletion: move later members of the probe run into the
    // hole when their home slot does not lie strictly between hole and slot.
    for (uint32_t j = (i + 1) & mask; t.slots[j]; j = (j + 1) & mask) {
        const uint32_t home = slot_of(t.slots[j]->id, t.cap);
        const bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        t.slots[i] = t.slots[j];
        t.slots[j] = nullptr;
        i = j;
    }
}

void history_open_slow(H2History& h, uint32_t id) {
    if (id % 2 == 0 || id <= h.top) return;
    const uint32_t from = h.top ? (h.top >> 1) + 1 : 0, to = id >> 1;
    if (to - from >= kH2HistoryIds) {
        for (uint64_t& word : h.words)
            word = 0;
    } else {
        for (uint32_t k = from; k < to; k++)
            history_set(h, 2 * k + 1, H2Closed::Unused);
    }
    h.top = id;
    history_set(h, id, H2Closed::Dropped);
}

void stream_table_free(H2StreamTable& t) {
    for (uint32_t i = 0; i < t.cap; i++)
        delete t.slots[i];
    std::free(t.slots);
    t.slots = nullptr;
    t.cap = t.count = 0;
}

} // namespace velk
