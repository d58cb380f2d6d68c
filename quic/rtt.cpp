// RTT samples and the durations derived from them.
#include "quic/rtt.h"

#include "common/saturating.h"

namespace velk {

// Folds each sample into the running average and deviation in RttEstimate, from which the two
// duration functions compute their results on demand.
void rtt_sample(RttEstimate& r, uint64_t latest, uint64_t ack_delay, uint64_t now) {
    r.latest = latest;
    if (latest < r.min) r.min = latest;
    if (!r.sampled) {
        r.sampled = true;
        r.first_sample_at = now;
        r.smoothed = latest;
        r.variance = latest / 2;
        return;
    }
    uint64_t adjusted = latest;
    // With min 100 and ack_delay 30, a sample of 120 stays 120, while 140 becomes 110.
    if (latest >= sat_add(r.min, ack_delay)) adjusted = latest - ack_delay;
    // Measured against the old smoothed value, so it must precede the update of smoothed below.
    const uint64_t diff = r.smoothed > adjusted ? r.smoothed - adjusted : adjusted - r.smoothed;
    // In 128 bits: a sample may be as large as the clock allows.
    using Wide = unsigned __int128;
    r.variance = uint64_t((Wide(r.variance) * 3 + diff) / 4);
    r.smoothed = uint64_t((Wide(r.smoothed) * 7 + adjusted) / 8);
}

uint64_t rtt_pto_base(const RttEstimate& r) {
    // Clamps to the maximum where multiplying by four would wrap.
    const uint64_t four = r.variance > ~uint64_t(0) / 4 ? ~uint64_t(0) : r.variance * 4;
    return sat_add(r.smoothed, four > kTimerGranularity ? four : kTimerGranularity);
}

uint64_t rtt_loss_delay(const RttEstimate& r) {
    const uint64_t base = r.latest > r.smoothed ? r.latest : r.smoothed;
    const uint64_t d = uint64_t((static_cast<unsigned __int128>(base) * 9) / 8);
    return d > kTimerGranularity ? d : kTimerGranularity;
}

} // namespace velk
