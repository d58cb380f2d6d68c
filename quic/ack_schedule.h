// When acknowledgements of the Application space go out (RFC 9000 §13.2).
//
// An ACK frame is sent once two ack-eliciting packets arrived since the
// last one (§13.2.2), at once for an ack-eliciting packet that arrived out
// of order or after a gap (§13.2.1: below the largest packet number
// received, or more than one above it), and otherwise when the first
// unacknowledged ack-eliciting packet has waited (ack_schedule_wait): the
// deadline is one of the connection's timers (quic_next_timeout). The
// Initial and Handshake spaces acknowledge every ack-eliciting packet at
// once and do not use this. The timer runs the timer granularity (1 ms)
// when that is shorter than max_ack_delay: the pairs of a bulk transfer
// still share their ACK, while a sender whose window holds a few packets
// hears of the last one of each flight without waiting (a longer wait
// holds its window shut for it every round trip, which costs a lossy
// path's transfer several percent).
//
// The ACK Delay field reports the time from the arrival of the largest
// packet number acknowledged to the ACK frame's sending (§13.2.5), in
// units of 2^ack_delay_exponent microseconds.
#pragma once

#include <cstdint>

namespace velk {

// Ack-eliciting packets received that make an acknowledgement due.
inline constexpr uint32_t kAckElicitingThreshold = 2;

struct AckSchedule {
    uint32_t unacked = 0;   // ack-eliciting packets received since the last ACK sent
    bool immediate = false; // one of them arrived out of order or after a gap
    bool timer_armed = false;
    uint64_t deadline = 0; // the first of them arrived + max_ack_delay
    bool largest_present = false;
    uint64_t largest = 0;    // the largest packet number received
    uint64_t largest_at = 0; // when it arrived
};

// Packet `pn` arrived at `now` (before its number is recorded); an
// ack-eliciting one counts towards the next ACK, whose timer runs
// `max_ack_delay` microseconds from the first one.
void ack_schedule_on_packet(AckSchedule& a, uint64_t pn, bool ack_eliciting, uint64_t now,
                            uint64_t max_ack_delay);

// How long an acknowledgement may wait: the timer granularity, or
// max_ack_delay when shorter.
uint64_t ack_schedule_wait(uint64_t max_ack_delay);

// Whether an acknowledgement is due at `now`.
bool ack_schedule_due(const AckSchedule& a, uint64_t now);

// An ACK frame went out: nothing is owed any more.
void ack_schedule_on_sent(AckSchedule& a);

// The ACK Delay field of a frame sent at `now`.
uint64_t ack_schedule_delay_field(const AckSchedule& a, uint64_t now, uint64_t exponent);

} // namespace velk
