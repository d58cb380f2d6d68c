// Frame sequences into a fresh HTTP/3 layer: its peer's control stream,
// QPACK encoder stream and four request streams, in pieces, with FIN and
// resets. The layer never crashes, never credits more bytes of a stream
// than it was given, fails only with H3Error and a known code and reason,
// stays failed, and hands out every event it queued.
//
// Input: the first byte picks the role (bit 0: client, which first sends a
// request on each of its four streams). Then records of [op][length][bytes]:
// op % 8: 0 control-stream bytes, 1 encoder-stream bytes, 2..5 bytes of
// request stream (op % 8 - 2), 6 FIN (op / 8 % 4 picks the request stream),
// 7 a peer reset of that request stream; every 16th record drains the
// events without consuming DATA, the others consume it.
#include "http3/engine.h"

#include <cstdlib>
#include <map>

using namespace velk;

namespace {

bool known_code(uint64_t c) {
    return (c >= 0x100 && c <= 0x110) || (c >= 0x200 && c <= 0x202);
}

struct Tracked {
    uint64_t given = 0;
    uint64_t credited = 0;
    bool stopped = false;
    bool ended = false;
};

void take_actions(H3Layer& l, std::map<uint64_t, Tracked>& streams) {
    const H3Action* a = nullptr;
    size_t n = 0;
    const Error e = h3_take_actions(l, &a, &n);
    if (!ok(e) && e != Error::OutOfMemory) std::abort();
    for (size_t i = 0; i < n; i++) {
        if (a[i].kind == H3ActionKind::Consume) {
            Tracked& t = streams[a[i].stream_id];
            t.credited += a[i].value;
            if (t.credited > t.given || t.stopped) std::abort();
        }
        if (a[i].kind == H3ActionKind::StopSending) streams[a[i].stream_id].stopped = true;
        if (a[i].kind == H3ActionKind::Write && a[i].bytes.len && !a[i].bytes.ptr) std::abort();
    }
    h3_actions_done(l);
}

void drain(H3Layer& l, bool consume) {
    for (;;) {
        EngineEvent ev;
        h3_next_event(l, &ev);
        if (ev.kind == EventKind::NeedData) return;
        for (uint64_t i = 0; i < ev.field_count; i++)
            if (ev.fields[i].name.len && !ev.fields[i].name.ptr) std::abort();
        if (ev.kind == EventKind::Data) {
            if (ev.data.len == 0) std::abort();
            if (consume && !ok(h3_consume_data(l, ev.stream_id, ev.data.len)) && !h3_failed(l))
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    H3LayerConfig config;
    config.is_client = (data[0] & 1) != 0;
    config.settings.max_field_section_size = 4096;
    config.settings.qpack_max_table_capacity = 256;
    config.settings.qpack_blocked_streams = 2;
    H3Layer* l = h3_layer_create(config);
    if (!l) return 0;
    const bool client = config.is_client;
    const uint64_t control = client ? 3 : 2, encoder = client ? 7 : 6;
    std::map<uint64_t, Tracked> streams;
    if (client) {
        const HeaderField host{ByteSpan("host", 4), ByteSpan("h", 1)};
        for (int i = 0; i < 4; i++) {
            uint64_t id = 0;
            if (!ok(h3_send_request(*l, ByteSpan(i == 1 ? "HEAD" : "GET", i == 1 ? 4 : 3),
                                    ByteSpan("/", 1), &host, 1, &id)))
                std::abort();
            if (!ok(h3_end_message(*l, id, nullptr, 0))) std::abort();
        }
    }
    take_actions(*l, streams);
    size_t i = 1, records = 0;
    while (i + 2 <= size) {
        const uint8_t op = data[i];
        size_t len = data[i + 1];
        i += 2;
        if (len > size - i) len = size - i;
        const ByteSpan bytes(data + i, len);
        i += len;
        const uint64_t request = uint64_t(op / 8 % 4) * 4;
        uint64_t id = 0;
        bool fin = false;
        switch (op % 8) {
        case 0:
            id = control;
            break;
        case 1:
            id = encoder;
            break;
        case 6:
            id = request;
            fin = true;
            break;
        case 7:
            id = request;
            break;
        default:
            id = uint64_t(op % 8 - 2) * 4;
            break;
        }
        Tracked& t = streams[id];
        const bool failed_before = h3_failed(*l);
        const Error stored = l->error;
        Error e = Error::Ok;
        const bool called = !(t.stopped || t.ended);
        if (!called) {
            // The transport delivers nothing more on such a stream.
        } else if (op % 8 == 7) {
            t.ended = true;
            e = h3_stream_reset(*l, id, kH3RequestCancelled);
        } else {
            const ByteSpan in = fin ? ByteSpan() : bytes;
            t.given += in.len;
            t.ended = fin;
            e = h3_stream_data(*l, id, in, fin);
        }
        if (!ok(e)) {
            if (e != Error::H3Error && e != Error::OutOfMemory) std::abort();
            if (!h3_failed(*l) || !known_code(h3_error_code(*l)) || !*h3_error_reason(*l))
                std::abort();
        }
        // A failed layer reports its error on every later input.
        if (failed_before && called && e != stored) std::abort();
        take_actions(*l, streams);
        drain(*l, ++records % 16 != 0);
    }
    drain(*l, true);
    take_actions(*l, streams);
    h3_layer_free(l);
    return 0;
}
