// NewReno-style window arithmetic.
#include "quic/congestion.h"

#include "common/saturating.h"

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

bool cc_allows(const CongestionControl& cc, uint64_t size) {
    if (!cc.in_recovery) return cc.in_flight <= cc.window && size <= cc.window - cc.in_flight;
    // RFC 6937 towards the reduced window (the threshold, or the minimum).
    uint64_t budget;
    if (cc.in_flight > cc.window) {
        // ceil(delivered × window / RecoverFS) - out
        using Wide = unsigned __int128;
        const uint64_t recover = cc.prr_recover ? cc.prr_recover : 1;
        const Wide target = (Wide(cc.prr_delivered) * cc.window + recover - 1) / recover;
        budget = target > cc.prr_out ? uint64_t(target - cc.prr_out) : 0;
    } else {
        const uint64_t allowed = sat_add(cc.prr_delivered, cc.prr_extra);
        const uint64_t catch_up = allowed > cc.prr_out ? allowed - cc.prr_out : 0;
        const uint64_t room = cc.window - cc.in_flight;
        budget = catch_up < room ? catch_up : room;
        // Nothing in flight: no acknowledgement will come to clock sends.
        if (cc.in_flight == 0) budget = room;
    }
    return size <= budget;
}

void cc_on_sent(CongestionControl& cc, uint64_t size, uint64_t seq) {
    cc.in_flight = sat_add(cc.in_flight, size);
    if (window_in_use(cc, cc.in_flight) && seq >= cc.limited_seq) cc.limited_seq = seq + 1;
    if (cc.in_recovery) cc.prr_out = sat_add(cc.prr_out, size);
}

void cc_on_removed(CongestionControl& cc, uint64_t size) {
    cc.in_flight = cc.in_flight > size ? cc.in_flight - size : 0;
}

void cc_on_acked(CongestionControl& cc, uint64_t size, uint64_t seq, uint64_t prior_in_flight) {
    cc_on_removed(cc, size);
    // RFC 9002 §7.3.2: packets sent before the period began do not grow the
    // window; one sent in it ends the period.
    if (seq < cc.recovery_start) return;
    cc.in_recovery = false;
    if (seq >= cc.limited_seq && !window_in_use(cc, prior_in_flight)) return;
    uint64_t grow;
    if (cc.window < cc.ssthresh)
        grow = size;
    else
        grow = kMaxDatagramSize * size / cc.window;
    cc.window = cc.window > ~uint64_t(0) - grow ? ~uint64_t(0) : cc.window + grow;
}

void cc_on_ack_frame(CongestionControl& cc, uint64_t bytes) {
    if (!cc.in_recovery || bytes == 0) return;
    cc.prr_delivered = sat_add(cc.prr_delivered, bytes);
    // The slow-start reduction bound: one datagram more per acknowledgement.
    if (cc.in_flight <= cc.window) cc.prr_extra = sat_add(cc.prr_extra, kMaxDatagramSize);
}

bool cc_on_congestion_event(CongestionControl& cc, uint64_t seq, uint64_t next_seq,
                            uint64_t prior_in_flight) {
    // A packet sent before the latest reduction began belongs to it, even
    // once the period has ended.
    if (seq < cc.recovery_start) return false;
    cc.undo_valid = true;
    cc.undo_window = cc.window;
    cc.undo_ssthresh = cc.ssthresh;
    cc.undo_recovery_start = cc.recovery_start;
    cc.period_losses = cc.period_spurious = 0;
    cc.in_recovery = true;
    cc.recovery_start = next_seq;
    cc.ssthresh = cc.window / 2;
    cc.window = cc.ssthresh > kMinimumWindow ? cc.ssthresh : kMinimumWindow;
    cc.prr_delivered = cc.prr_out = cc.prr_extra = 0;
    cc.prr_recover = prior_in_flight;
    return true;
}

void cc_on_losses(CongestionControl& cc, uint64_t count) {
    cc.period_losses = sat_add(cc.period_losses, count);
}

bool cc_on_spurious_loss(CongestionControl& cc, uint64_t seq) {
    if (!cc.undo_valid || seq < cc.undo_recovery_start || seq >= cc.recovery_start) return false;
    cc.period_spurious++;
    if (cc.period_spurious < cc.period_losses) return false;
    if (cc.undo_window > cc.window) cc.window = cc.undo_window;
    cc.ssthresh = cc.undo_ssthresh;
    cc.recovery_start = cc.undo_recovery_start;
    cc.in_recovery = false;
    cc.undo_valid = false;
    return true;
}

void cc_on_persistent_congestion(CongestionControl& cc) {
    cc.undo_valid = false;
    cc.window = kMinimumWindow;
    cc.in_recovery = false;
    cc.recovery_start = 0;
}

} // namespace velk
