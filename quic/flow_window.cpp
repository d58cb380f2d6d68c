// Receive-window auto-tuning.
#include "quic/flow_window.h"

namespace velk {

uint64_t flow_window_on_update(uint64_t window, uint64_t cap, FlowWindowClock& clock, uint64_t now,
                               uint64_t srtt) {
    const bool fast = clock.updated && now >= clock.at && now - clock.at < 2 * srtt;
    clock.updated = true;
    clock.at = now;
    if (!fast || window >= cap) return window;
    return window > cap / 2 ? cap : 2 * window;
}

} // namespace velk
