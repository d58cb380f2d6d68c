// Feeds arbitrary bytes to a client HTTP/2 engine after the server's SETTINGS,
// which allow one stream at a time, with a few requests made (one uploading a
// body): the first is written, the others wait for a free stream. Must never
// crash, hang or grow without bound.
#include "h2_drive.h"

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
    // SETTINGS_MAX_CONCURRENT_STREAMS = 1, applied before the requests.
    static const uint8_t kSettings[] = "\0\0\x06\x04\0\0\0\0\0\0\x03\0\0\0\x01";
    h2_receive_bytes(*e, *w, ByteSpan(kSettings, 15));
    EngineEvent settings;
    h2_next_event(*e, *w, &settings);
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
    fuzz::h2_feed_sliced(*e, *w, data, size, [&](const EngineEvent& ev) {
        if (ev.kind == EventKind::GoAway) {
            uint32_t id;
            h2_send_request(*e, *w, ByteSpan("GET", 3), ByteSpan("/", 1), &host, 1, &id);
        } else if (ev.kind == EventKind::Response && ev.status >= 200) {
            h2_end_message(*e, *w, ev.stream_id, nullptr, 0);
        }
    });
    h2_engine_free(e);
    frame_writer_free(w);
    return 0;
}
