// NewReno-style window arithmetic.
#include "quic/congestion.h"

namespace velk {

namespace {

// Whether the sender was using its window (RFC 9002 §7.8): within three
// datagrams of it, or past half of it in slow start (where each round may
// double what is in flight).
bool window_in_use(const CongestionControl& cc, uint64_t prior_in_flight) {
    if (prior_in_flight >= cc.window || cc.window - prior_in_flight <= 3 * kMaxDatagramSize)
        return true;
    return cc.window < cc.ssthresh && prior_in_flight >= cc.window / 2;
}

} // namespace

void cc_on_sent(CongestionControl& cc, uint64_t size) {
    cc.in_flight = cc.in_flight > ~uint64_t(0) - size ? ~uint64_t(0) : cc.in_flight + size;
}

void cc_on_removed(CongestionControl& cc, uint64_t size) {
    cc.in_flight = cc.in_flight > size ? cc.in_flight - size : 0;
}

void cc_on_acked(CongestionControl& cc, uint64_t size, uint64_t seq, uint64_t prior_in_flight) {
    cc_on_removed(cc, size);
    if (cc.in_recovery) {
        if (seq < cc.recovery_start) return;
        cc.in_recovery = false; // RFC 9002 §7.3.2: a packet sent in the period came back
    }
    if (!window_in_use(cc, prior_in_flight)) return;
    uint64_t grow;
    if (cc.window < cc.ssthresh)
        grow = size;
    else
        grow = kMaxDatagramSize * size / cc.window;
    cc.window = cc.window > ~uint64_t(0) - grow ? ~uint64_t(0) : cc.window + grow;
}

bool cc_on_congestion_event(CongestionControl& cc, uint64_t seq, uint64_t next_seq) {
    if (cc.in_recovery && seq < cc.recovery_start) return false;
    cc.in_recovery = true;
    cc.recovery_start = next_seq;
    cc.ssthresh = cc.window / 2;
    cc.window = cc.ssthresh > kMinimumWindow ? cc.ssthresh : kMinimumWindow;
    return true;
}

void cc_on_persistent_congestion(CongestionControl& cc) {
    cc.window = kMinimumWindow;
    cc.in_recovery = false;
}

} // namespace velk
