// The Application space's acknowledgement schedule.
#include "quic/ack_schedule.h"

#include "common/saturating.h"
#include "quic/rtt.h"

namespace velk {

void ack_schedule_on_packet(AckSchedule& a, uint64_t pn, bool ack_eliciting, uint64_t now,
                            uint64_t max_ack_delay) {
    // Numbers start at 0: a first packet above it follows a gap.
    const uint64_t expected = a.largest_present ? a.largest + 1 : 0;
    // Judged against the old largest, so this must come before the update below. With 7 as the
    // largest, 8 is in order, 5 is late and 9 leaves a gap; a first packet numbered 2 also follows
    // a gap.
    const bool out_of_order = (a.largest_present && pn < a.largest) || pn > expected;
    if (!a.largest_present || pn > a.largest) {
        a.largest_present = true;
        a.largest = pn;
        a.largest_at = now;
    }
    if (!ack_eliciting) return;
    if (out_of_order) a.immediate = true;
    if (a.unacked < kAckElicitingThreshold) a.unacked++;
    // Only the first unacknowledged packet sets the deadline; if later ones moved it, a steady
    // trickle could postpone the ACK.
    if (!a.timer_armed) {
        a.timer_armed = true;
        a.deadline = sat_add(now, max_ack_delay);
    }
}

uint64_t ack_schedule_wait(uint64_t max_ack_delay) {
    return kTimerGranularity < max_ack_delay ? kTimerGranularity : max_ack_delay;
}

bool ack_schedule_due(const AckSchedule& a, uint64_t now) {
    return a.immediate || a.unacked >= kAckElicitingThreshold ||
           (a.timer_armed && now >= a.deadline);
}

void ack_schedule_on_sent(AckSchedule& a) {
    a.unacked = 0;
    a.immediate = false;
    a.timer_armed = false;
}

uint64_t ack_schedule_delay_field(const AckSchedule& a, uint64_t now, uint64_t exponent) {
    // These guards keep the subtraction from wrapping and the shift below 64 bits. 800
    // microseconds with exponent 3 give 100.
    if (!a.largest_present || now <= a.largest_at || exponent >= 64) return 0;
    return (now - a.largest_at) >> exponent;
}

} // namespace velk
