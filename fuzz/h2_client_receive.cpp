// Feeds arbitrary bytes to a client HTTP/2 engine after the server's SETTINGS,
// with a few requests open (one uploading a body). Must never crash, hang or
// grow without bound.
#include "http2/engine.h"

#include <cstddef>
#include <cstdint>

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    H2Engine* e = h2_engine_create(true);
    FrameWriter* w = frame_writer_create(true);
    if (!e || !w) {
        h2_engine_free(e);
        frame_writer_free(w);
        return 0;
    }
    static const uint8_t kSettings[] = "\0\0\0\x04\0\0\0\0\0";
    h2_receive_bytes(*e, *w, ByteSpan(kSettings, 9));
    HeaderField host{ByteSpan("host", 4), ByteSpan("fuzz", 4)};
    static uint8_t upload[100000];
    for (int i = 0; i < 3; i++) {
        uint32_t id = 0;
        const char* method = i == 1 ? "HEAD" : "GET";
        if (!ok(h2_send_request(*e, *w, ByteSpan(method, i == 1 ? 4 : 3), ByteSpan("/", 1), &host,
                                1, &id)))
            break;
        if (i == 2) h2_send_data(*e, *w, id, ByteSpan(upload, sizeof upload));
        if (i != 0) h2_end_message(*e, *w, id, nullptr, 0);
    }
    const size_t slice = size ? size_t(data[0] % 64) + 1 : 1;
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
            if (ev.kind == EventKind::GoAway) {
                uint32_t id;
                h2_send_request(*e, *w, ByteSpan("GET", 3), ByteSpan("/", 1), &host, 1, &id);
            } else if (ev.kind == EventKind::Response && ev.status >= 200) {
                h2_end_message(*e, *w, ev.stream_id, nullptr, 0);
            }
        }
        if (w->out.len > (1u << 20)) h2_output_consume(*w, w->out.len);
        if (failed || n == 0) break;
    }
    h2_engine_free(e);
    frame_writer_free(w);
    return 0;
}
