// Feeds arbitrary bytes to a server HTTP/2 engine after a valid client
// preface, answering every request so that the send path and flow control
// run too. Must never crash, hang or grow without bound.
#include "h2_drive.h"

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
    static const char kBody[] = "response body";
    fuzz::h2_feed_sliced(*e, *w, data, size, [&](const EngineEvent& ev) {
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
    });
    h2_engine_free(e);
    frame_writer_free(w);
    return 0;
}
