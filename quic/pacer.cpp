// The pacer's token bucket.
#include "quic/pacer.h"

#include "quic/congestion.h"
#include "quic/rtt.h"

namespace velk {

namespace {

using Wide = unsigned __int128;

// The rate is 5 × window / (4 × srtt) bytes per microsecond.
uint64_t bytes_in(uint64_t elapsed, uint64_t window, uint64_t srtt) {
    // The product is taken in 128 bits so it cannot wrap before the division. With a window of
    // 12000 and srtt 50000, 1000 µs bring 1000 × 5 × 12000 / 200000 = 300 bytes. `srtt` must not
    // be 0, which the entry points check first.
    const Wide b = Wide(elapsed) * 5 * window / (Wide(4) * srtt);
    return b > ~uint64_t(0) ? ~uint64_t(0) : uint64_t(b);
}

uint64_t capacity(uint64_t window, uint64_t srtt) {
    const uint64_t per_tick = bytes_in(kTimerGranularity, window, srtt);
    return per_tick > kInitialWindow ? per_tick : kInitialWindow;
}

uint64_t available(const Pacer& p, uint64_t now, uint64_t window, uint64_t srtt) {
    const uint64_t cap = capacity(window, srtt);
    if (!p.started) return cap;
    // A `now` at or before `at` adds nothing; the subtraction would otherwise wrap.
    const uint64_t more = now > p.at ? bytes_in(now - p.at, window, srtt) : 0;
    const uint64_t sum = p.tokens + more < p.tokens ? ~uint64_t(0) : p.tokens + more;
    return sum < cap ? sum : cap;
}

} // namespace

bool pacer_allows(const Pacer& p, uint64_t size, uint64_t now, uint64_t window, uint64_t srtt) {
    return srtt == 0 || window == 0 || available(p, now, window, srtt) >= size;
}

void pacer_on_sent(Pacer& p, uint64_t size, uint64_t now, uint64_t window, uint64_t srtt) {
    if (srtt == 0 || window == 0) return;
    const uint64_t have = available(p, now, window, srtt);
    // A packet larger than the balance empties the bucket and leaves no debt.
    p.tokens = have > size ? have - size : 0;
    // `at` does not move back, or the same interval would be credited twice.
    p.at = now > p.at || !p.started ? now : p.at;
    p.started = true;
}

void pacer_on_refused(Pacer& p, uint64_t size) {
    p.blocked = true;
    p.wanted = size;
}

uint64_t pacer_release_time(const Pacer& p, uint64_t window, uint64_t srtt) {
    // The token test also keeps the subtraction below from wrapping.
    if (srtt == 0 || window == 0 || !p.started || p.tokens >= p.wanted) return p.at;
    // The first microsecond at which tokens + bytes_in(t - at) >= wanted.
    const Wide need = p.wanted - p.tokens;
    // Rounds up: at the rate above, 300 missing bytes take 1000 µs and 301 take 1004.
    const Wide t = (need * 4 * srtt + Wide(5) * window - 1) / (Wide(5) * window);
    const Wide at = Wide(p.at) + t;
    return at > ~uint64_t(0) ? ~uint64_t(0) : uint64_t(at);
}

} // namespace velk
