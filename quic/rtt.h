// Round-trip time estimation (RFC 9002 §5): the latest, minimum and
// smoothed RTT and its variance, from which the probe timeout and the
// time threshold of loss detection follow. Times are microseconds on the
// caller's clock.
#pragma once

#include <cstdint>

namespace velk {

// RFC 9002 §6.1.2: the timer granularity.
inline constexpr uint64_t kTimerGranularity = 1000;
// RFC 9002 §6.2.2: the RTT assumed before any sample.
inline constexpr uint64_t kInitialRtt = 333000;

struct RttEstimate {
    uint64_t latest = 0;
    uint64_t smoothed = kInitialRtt;
    uint64_t variance = kInitialRtt / 2;
    uint64_t min = ~uint64_t(0);
    bool sampled = false;         // a sample was taken
    uint64_t first_sample_at = 0; // the clock at the first sample
};

// Takes one sample (RFC 9002 §5.3): `latest` is now minus the send time of
// the largest newly acknowledged packet, `ack_delay` the peer's
// acknowledgement delay as the caller bounded it. The first sample sets the
// smoothed RTT to itself and the variance to half of it; later ones
// subtract the ack delay when that leaves at least min_rtt.
void rtt_sample(RttEstimate& r, uint64_t latest, uint64_t ack_delay, uint64_t now);

// smoothed + max(4 × variance, granularity) (RFC 9002 §6.2.1), without
// max_ack_delay; saturating.
uint64_t rtt_pto_base(const RttEstimate& r);

// The time threshold of loss detection (RFC 9002 §6.1.2):
// max(9/8 × max(latest, smoothed), granularity).
uint64_t rtt_loss_delay(const RttEstimate& r);

} // namespace velk
