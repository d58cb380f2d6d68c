// Shared driver of the HTTP/2 receive fuzz targets: feeds the input in slices
// whose size the first byte picks (so frames arrive split in many ways), pulls
// up to 64 events after each slice and hands each to the target's reaction,
// and drops the output whenever it passes 1 MiB.
#pragma once

#include "http2/engine.h"

#include <cstddef>
#include <cstdint>

namespace velk::fuzz {

template <class OnEvent>
void h2_feed_sliced(H2Engine& e, FrameWriter& w, const uint8_t* data, size_t size,
                    OnEvent&& on_event) {
    const size_t slice = size ? size_t(data[0] % 64) + 1 : 1;
    for (size_t off = size ? 1 : 0; off <= size; off += slice) {
        const size_t n = off + slice <= size ? slice : size - off;
        if (!ok(h2_receive_bytes(e, w, ByteSpan(data + off, n)))) break;
        bool failed = false;
        for (int i = 0; i < 64; i++) {
            EngineEvent ev;
            if (!ok(h2_next_event(e, w, &ev))) {
                failed = true;
                break;
            }
            if (ev.kind == EventKind::NeedData) break;
            on_event(ev);
        }
        h2_has_pending_send(e);
        if (w.out.len > (1u << 20)) h2_output_consume(w, w.out.len);
        if (failed || n == 0) break;
    }
}

} // namespace velk::fuzz
