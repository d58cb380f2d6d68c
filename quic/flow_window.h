// Receive-window auto-tuning: a flow-control window (a stream's or the
// connection's) starts at the configured transport parameter and doubles,
// up to a cap, whenever the application consumes at a rate that takes half
// a window in less than two smoothed round trips (at least the timer
// granularity each), measured between two credit updates. Updates are sent
// once half a window is consumed, so an application that keeps up gets
// twice the credit for the next round; one that reads slowly keeps the
// window it has. A window never shrinks, and the limit announced never goes
// back. The first update is measured from the window's first byte received.
#pragma once

#include <cstdint>

namespace velk {

// The default caps: a stream's window, and the connection's.
inline constexpr uint64_t kDefaultMaxStreamWindow = uint64_t(16) << 20;
inline constexpr uint64_t kDefaultMaxConnectionWindow = uint64_t(24) << 20;

// The caps a connection's windows grow to (a window configured larger stays
// as configured).
struct FlowWindowCaps {
    uint64_t stream = kDefaultMaxStreamWindow;
    uint64_t connection = kDefaultMaxConnectionWindow;
};

// When the window's last credit update was sent, and the bytes consumed
// then.
struct FlowWindowClock {
    bool updated = false;
    uint64_t at = 0;
    uint64_t consumed = 0;
};

// A credit update for `window` bytes is being sent at `now` (microseconds)
// with smoothed RTT `srtt`, `consumed` bytes consumed in all: returns the
// window it should carry, doubled (within `cap`; never below `window`) when
// the bytes consumed since the previous update, over the time since, make
// half a window in less than two round trips. Notes the update.
uint64_t flow_window_on_update(uint64_t window, uint64_t cap, FlowWindowClock& clock, uint64_t now,
                               uint64_t srtt, uint64_t consumed);

} // namespace velk
