// Packet-number truncation on send and reconstruction on receive
// (RFC 9000 §17.1 and Appendix A.2, A.3).
#pragma once

#include <cstdint>

namespace velk {

// Bytes (1..4) to encode packet number `pn` given the largest packet number
// the peer acknowledged in the space (`has_largest_acked` false when nothing
// has been acknowledged yet). distance = pn - largest_acked, or pn + 1 with
// nothing acknowledged; 1 byte below 0x80, 2 below 0x8000, 3 below 0x800000,
// else 4. Cannot fail.
unsigned packet_number_length(uint64_t pn, bool has_largest_acked, uint64_t largest_acked);

// Writes the low `len` (1..4) bytes of `pn`, big-endian, to `dst`.
void packet_number_put(uint8_t* dst, uint64_t pn, unsigned len);

// The packet number the next received packet is expected to carry: largest
// received + 1, or 1 when nothing has been received in the space yet.
inline uint64_t packet_number_expected(bool has_largest_received, uint64_t largest_received) {
    return has_largest_received ? largest_received + 1 : 1;
}

// Reconstructs a full packet number from `truncated`, the value of a
// `len`-byte (1..4) Packet Number field, and `expected` (see above): the
// candidate closest to `expected` (RFC 9000 Appendix A.3). Cannot fail; the
// result never reaches 2^62 through the upward adjustment.
uint64_t packet_number_decode(uint64_t expected, uint64_t truncated, unsigned len);

} // namespace velk
