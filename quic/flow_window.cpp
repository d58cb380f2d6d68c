// Receive-window auto-tuning.
#include "quic/flow_window.h"

#include "quic/rtt.h"

namespace velk {

uint64_t flow_window_on_update(uint64_t window, uint64_t cap, FlowWindowClock& clock, uint64_t now,
                               uint64_t srtt, uint64_t consumed) {
    // elapsed / taken < (2 × srtt) / (window / 2), in 128 bits. A round trip
    // below the timer granularity (loopback) counts as the granularity: the
    // reader's own pace, not the path, then sets how much credit it needs.
    if (srtt < kTimerGranularity) srtt = kTimerGranularity;
    using Wide = unsigned __int128;
    const bool fast = clock.updated && now >= clock.at && consumed > clock.consumed &&
                      Wide(now - clock.at) * window < Wide(4) * srtt * (consumed - clock.consumed);
    clock.updated = true;
    clock.at = now;
    clock.consumed = consumed;
    if (!fast || window >= cap) return window;
    return window > cap / 2 ? cap : 2 * window;
}

} // namespace velk
