// Sent-packet records in one array, oldest first.
#include "quic/sent_packets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velk {

// Keeps the records in a window [head, len) of one array: pushes extend len, drops advance head,
// and a full array is slid down or doubled. A push writes unchecked, so a successful reserve must
// come first. Reserving or dropping can move records, which makes earlier indices stale.
bool sent_packets_reserve(SentPackets& s) {
    if (s.len < s.cap) return true;
    // At capacity 64, a head of 16 moves 48 records and frees 16 slots.
    if (s.head > 0 && s.head >= s.cap / 4) { // reuse the dropped front
        std::memmove(s.items, s.items + s.head, (s.len - s.head) * sizeof(SentPacket));
        s.len -= s.head;
        s.head = 0;
        return true;
    }
    const size_t cap = s.cap ? s.cap * 2 : 64;
    if (cap > SIZE_MAX / sizeof(SentPacket)) return false;
    void* p = std::realloc(s.items, cap * sizeof(SentPacket));
    // A failed realloc leaves the old array valid and still owned by s.
    if (!p) return false;
    s.items = static_cast<SentPacket*>(p);
    s.cap = cap;
    return true;
}

void sent_packets_push(SentPackets& s, const SentPacket& p) {
    s.items[s.len++] = p;
}

size_t sent_packets_lower_bound(const SentPackets& s, uint64_t pn) {
    const SentPacket* at = std::partition_point(s.items + s.head, s.items + s.len,
                                                [pn](const SentPacket& p) { return p.pn < pn; });
    return size_t(at - s.items);
}

void sent_packets_drop_gone(SentPackets& s) {
    while (s.head < s.len && s.items[s.head].gone) {
        s.head++;
        s.gone--;
    }
    if (s.head == s.len) {
        s.head = s.len = 0;
        return;
    }
    // Of 10 records, 5 gone stay put; 6 trigger compaction.
    if (s.gone * 2 <= s.len - s.head) return;
    size_t out = 0;
    // out never passes i, so copying forward in place keeps packet-number order.
    for (size_t i = s.head; i < s.len; i++)
        if (!s.items[i].gone) s.items[out++] = s.items[i];
    s.head = 0;
    s.len = out;
    s.gone = 0;
}

void sent_packets_release_empty(SentPackets& s) {
    if (s.len == 0) sent_packets_free(s);
}

void sent_packets_free(SentPackets& s) {
    std::free(s.items);
    s = SentPackets{};
}

} // namespace velk
