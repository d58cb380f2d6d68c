// Pacing of ack-eliciting Application packets (RFC 9002 §7.7): a token
// bucket filled at 1.25 × congestion window / smoothed RTT, holding at most
// the initial window or what one timer granularity (1 ms) at that rate
// brings, whichever is more. A full bucket lets the initial window leave as
// one burst (the first flight, or after an idle period); past that, packets
// leave as the bucket fills. On a short path (an in-memory pair, a
// loopback) one millisecond at the rate is many round trips' worth of
// window, and pacing does not bind.
//
// A send the pacer refuses stops the flush like a full window does, and the
// connection's next timeout becomes the time the bucket holds that packet;
// quic_handle_timeout then sends on. No pacing before the first RTT sample.
#pragma once

#include <cstdint>

namespace velk {

struct Pacer {
    bool started = false;
    uint64_t tokens = 0; // bytes that may leave, as of `at`
    uint64_t at = 0;
    // A send was refused since the last flush began: the packet waits.
    bool blocked = false;
    uint64_t wanted = 0; // its size
};

// Whether a packet of `size` bytes may leave at `now` under `window` and
// `srtt` (0: no RTT sample yet, no pacing).
bool pacer_allows(const Pacer& p, uint64_t size, uint64_t now, uint64_t window, uint64_t srtt);

// A packet of `size` bytes left at `now` (paced or not: a probe spends the
// bucket's tokens too).
void pacer_on_sent(Pacer& p, uint64_t size, uint64_t now, uint64_t window, uint64_t srtt);

// A send of `size` bytes was refused at `now`.
void pacer_on_refused(Pacer& p, uint64_t size);

// When the bucket holds the refused packet (after the time of the refusal).
uint64_t pacer_release_time(const Pacer& p, uint64_t window, uint64_t srtt);

} // namespace velk
