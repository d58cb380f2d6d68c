/*
 * Picks how many low bytes of a packet number to send, writes them, and on receipt rebuilds the
 * full number around the expected one.
 */
#include "quic/packet_number.h"

namespace velk {

unsigned packet_number_length(uint64_t pn, bool has_largest_acked, uint64_t largest_acked) {
    uint64_t distance = has_largest_acked ? pn - largest_acked : pn + 1;
    // Each limit is half the range of that length: 0x7F fits 1 byte, 0x80 takes 2.
    if (distance < 0x80) return 1;
    if (distance < 0x8000) return 2;
    if (distance < 0x800000) return 3;
    return 4;
}

void packet_number_put(uint8_t* dst, uint64_t pn, unsigned len) {
    for (unsigned i = 0; i < len; i++)
        dst[i] = uint8_t(pn >> (8 * (len - 1 - i)));
}

uint64_t packet_number_decode(uint64_t expected, uint64_t truncated, unsigned len) {
    const uint64_t win = uint64_t(1) << (8 * len);
    const uint64_t hwin = win / 2;
    const uint64_t mask = win - 1;
    const uint64_t candidate = (expected & ~mask) | (truncated & mask);
    // RFC 9000 Appendix A.3, written without signed arithmetic: the first test
    // is candidate <= expected - hwin.
    if (candidate + hwin <= expected && candidate + win < (uint64_t(1) << 62))
        return candidate + win;
    // Expected 0x100 with the byte 0xFF gives candidate 0x1FF, above 0x180, so the result is 0xFF.
    // The second test prevents wrapping below zero.
    if (candidate > expected + hwin && candidate >= win) return candidate - win;
    return candidate;
}

} // namespace velk
