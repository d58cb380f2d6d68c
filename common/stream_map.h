// StreamMap<T, Hash>: a hash map from stream id to an owned record, shared by
// the HTTP/2 and HTTP/3 stream tables. Open addressing with linear probing,
// the load kept at or below one half, backward-shift deletion (no
// tombstones). A record carries its own key in `id`, so a slot holds only
// the record pointer and a lookup reads the slot and then the record.
//
// `Hash` is a stateless functor from id to a hash whose low bits pick the
// home slot: each protocol spreads its own id pattern (HTTP/2 ids of one side
// step by 2, HTTP/3 ids by 4).
//
// Iteration walks `slots` in index order (no particular order of ids). A
// removal during a walk may move a later record of the probe run into the
// slot just emptied, so such a walk examines that slot again; when the run
// wraps past the end, a record from the front of the array can move back
// into it and be seen twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velk {

template <typename T, typename Hash> struct StreamMap {
    T** slots = nullptr; // cap entries, null = empty
    size_t cap = 0;      // a power of two, or 0 before the first insert
    size_t count = 0;
};

namespace stream_map_detail {

// The slot where the probe for `id` starts.
template <typename Hash> size_t home(uint64_t id, size_t mask) {
    return Hash()(id) & mask;
}

template <typename T, typename Hash> void place(T** slots, size_t cap, T* r) {
    size_t i = home<Hash>(r->id, cap - 1);
    while (slots[i])
        i = (i + 1) & (cap - 1);
    slots[i] = r;
}

template <typename T, typename Hash> bool grow(StreamMap<T, Hash>& m) {
    const size_t ncap = m.cap ? m.cap * 2 : 16;
    auto** slots = static_cast<T**>(std::calloc(ncap, sizeof(T*)));
    if (!slots) return false;
    for (size_t i = 0; i < m.cap; i++)
        if (m.slots[i]) place<T, Hash>(slots, ncap, m.slots[i]);
    std::free(m.slots);
    m.slots = slots;
    m.cap = ncap;
    return true;
}

} // namespace stream_map_detail

// The record for `id`, or null.
template <typename T, typename Hash>
inline T* stream_map_find(const StreamMap<T, Hash>& m, uint64_t id) {
    if (m.cap == 0) return nullptr;
    const size_t mask = m.cap - 1;
    for (size_t i = stream_map_detail::home<Hash>(id, mask);; i = (i + 1) & mask) {
        T* r = m.slots[i];
        if (!r || r->id == id) return r;
    }
}

// Creates a value-initialized record for `id` (which must not be present)
// and returns it, or null when out of memory (no record added).
template <typename T, typename Hash> T* stream_map_insert(StreamMap<T, Hash>& m, uint64_t id) {
    if ((m.count + 1) * 2 > m.cap && !stream_map_detail::grow(m)) return nullptr;
    T* r = new (std::nothrow) T();
    if (!r) return nullptr;
    r->id = decltype(r->id)(id);
    stream_map_detail::place<T, Hash>(m.slots, m.cap, r);
    m.count++;
    return r;
}

// Removes and frees the record for `id`, if any.
template <typename T, typename Hash> void stream_map_erase(StreamMap<T, Hash>& m, uint64_t id) {
    if (m.cap == 0) return;
    const size_t mask = m.cap - 1;
    size_t hole = stream_map_detail::home<Hash>(id, mask);
    while (m.slots[hole] && m.slots[hole]->id != id)
        hole = (hole + 1) & mask;
    if (!m.slots[hole]) return;
    delete m.slots[hole];
    m.count--;
    // Backward shift: a later member of the probe run moves into the hole
    // unless its home slot lies cyclically in (hole, j], where it already
    // sits on its own probe path.
    for (size_t j = (hole + 1) & mask; m.slots[j]; j = (j + 1) & mask) {
        const size_t home = stream_map_detail::home<Hash>(m.slots[j]->id, mask);
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        m.slots[hole] = m.slots[j];
        hole = j;
    }
    m.slots[hole] = nullptr;
}

// Calls f(T*) for every record. `f` must not insert or remove.
template <typename T, typename Hash, typename F>
void stream_map_each(const StreamMap<T, Hash>& m, F&& f) {
    for (size_t i = 0; i < m.cap; i++)
        if (m.slots[i]) f(m.slots[i]);
}

// Frees every record and the slots.
template <typename T, typename Hash> void stream_map_free(StreamMap<T, Hash>& m) {
    for (size_t i = 0; i < m.cap; i++)
        delete m.slots[i];
    std::free(m.slots);
    m.slots = nullptr;
    m.cap = m.count = 0;
}

} // namespace velk
