// Feeds arbitrary bytes to a server HTTP/2 engine after a valid client
// preface, answering every request so that the send path and flow control
// run too. Must never crash, hang or grow without bound.
#include "http2/engine.h"

#include <cstddef>
#include <cstdint>

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    H2Engine* e = h2_engine_create(false);
    FrameWriter* w = frame_writer_create(false);
    if (!e || !w) {
        h2_engine_free(e);
        frame_writer_free(w);
        return 0;
    }
    static const uint8_t kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
    h2_receive_bytes(*e, *w, ByteSpan(kPreface, 24 + 9));
    // The first byte picks the slice size, so frames arrive split in many ways.
    const size_t slice = size ? size_t(data[0] % 64) + 1 : 1;
    static const char kBody[] = "response body";
    for (size_t off = size ? 1 : 0; off <= size; off += slice) {
        const size_t n = off + slice <= size ? slice : size - off;
        if (!ok(h2_receive_bytes(*e, *w, ByteSpan(data + off, n)))) break;
        bool failed = false;
        for (int i = 0; i < 64; i++) {
            EngineEvent ev;
            if (!ok(h2_next_event(*e, *w, &ev))) {
                failed = true;
                break;
            }
            if (ev.kind == EventKind::NeedData) break;
            if (ev.kind == EventKind::Request) {
                HeaderField f{ByteSpan("x-a", 3), ByteSpan("b", 1)};
                h2_send_informational(*e, *w, ev.stream_id, 103, &f, 1);
                h2_send_response(*e, *w, ev.stream_id, 200, &f, 1, false);
                h2_send_data(*e, *w, ev.stream_id, ByteSpan(kBody, sizeof kBody - 1));
            } else if (ev.kind == EventKind::EndOfMessage) {
                HeaderField t{ByteSpan("x-t", 3), ByteSpan("1", 1)};
                h2_end_message(*e, *w, ev.stream_id, &t, ev.stream_id % 3 == 0 ? 1 : 0);
            } else if (ev.kind == EventKind::Data && ev.data.len > 100) {
                h2_reset_stream(*e, *w, ev.stream_id, 8);
            }
        }
        h2_has_pending_send(*e);
        if (w->out.len > (1u << 20)) h2_output_consume(*w, w->out.len);
        if (failed) break;
        if (n == 0) break;
    }
    h2_engine_free(e);
    frame_writer_free(w);
    return 0;
}
