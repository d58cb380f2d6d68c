/*
 * Opens an odd id that leaves a gap or comes first, marking skipped ids Unused: top 5, id 11 marks
 * 7 and 9.
 */
#include "http2/stream_table.h"

namespace velk {

void history_open_slow(H2History& h, uint32_t id) {
    if (id % 2 == 0 || id <= h.top) return;
    const uint32_t from = h.top ? (h.top >> 1) + 1 : 0, to = id >> 1;
    if (to - from >= kH2HistoryIds) {
        for (uint64_t& word : h.words)
            word = 0;
    } else {
        for (uint32_t k = from; k < to; k++)
            history_set(h, 2 * k + 1, H2Closed::Unused);
    }
    h.top = id;
    history_set(h, id, H2Closed::Dropped);
}

} // namespace velk
