// Shared driver of the HTTP/1.1 receive fuzz targets: feeds the input in
// fuzzer-chosen pieces (some copied, some retained by reference), pulls every
// event and checks that each span lies inside the input or engine storage.
#pragma once

#include "http1/engine.h"

#include <cstdio>
#include <cstdlib>

namespace velk::fuzz {

inline bool inside(ByteSpan s, const uint8_t* base, uint64_t len) {
    if (s.len == 0) return true;
    return base && s.ptr >= base && s.len <= len && uint64_t(s.ptr - base) <= len - s.len;
}

inline void require(bool cond, const char* what) {
    if (!cond) {
        std::fprintf(stderr, "invariant violated: %s\n", what);
        std::abort();
    }
}

inline void check_span(const Http1Engine& e, ByteSpan s, const uint8_t* in, size_t n) {
    require(inside(s, e.input.data, e.input.len) || inside(s, in, n) ||
                inside(s, e.trailer_bytes.data, e.trailer_bytes.len),
            "span outside input and engine storage");
}

inline void check_event(const Http1Engine& e, const EngineEvent& ev, const uint8_t* in, size_t n) {
    const ByteSpan spans[] = {ev.method,  ev.target, ev.path, ev.query,
                              ev.version, ev.reason, ev.data};
    for (ByteSpan s : spans)
        check_span(e, s, in, n);
    uint64_t total = 0;
    for (uint64_t i = 0; i < ev.field_count; i++) {
        check_span(e, ev.fields[i].name, in, n);
        check_span(e, ev.fields[i].value, in, n);
        require(ev.fields[i].name.len > 0, "empty field name");
        total += ev.fields[i].name.len + ev.fields[i].value.len;
    }
    // A counted total sizes the header block's allocation.
    require(ev.fields_bytes == 0 || ev.fields_bytes == total, "wrong field byte total");
    if (ev.kind == EventKind::Data) require(ev.data.len > 0, "empty data event");
}

// Pulls events until need_data, close or an error; returns false on error.
inline bool drain(Http1Engine& e, const uint8_t* in, size_t n, bool cycle) {
    for (int guard = 0; guard < 100000; guard++) {
        EngineEvent ev;
        H1Retain r;
        Error err = h1_next_event(e, ev, r);
        if (!ok(err)) {
            EngineEvent again;
            require(h1_next_event(e, again, r) == err, "error not sticky");
            return false;
        }
        check_event(e, ev, in, n);
        if (ev.kind == EventKind::Request || ev.kind == EventKind::Response) h1_deliver_head(e, ev);
        if (ev.kind == EventKind::ConnectionClosed) return true;
        if (ev.kind == EventKind::NeedData) {
            if (cycle && e.state == ParserState::MessageDone && ok(h1_start_next_cycle(e)))
                continue;
            return true;
        }
    }
    require(false, "no progress");
    return false;
}

// Input layout: byte 0 selects options, then the bytes to feed. Piece sizes
// come from a simple generator seeded by byte 1.
inline void run(bool client, const uint8_t* data, size_t size) {
    if (size < 2) return;
    uint8_t opts = data[0];
    uint32_t seed = data[1] | 1u;
    const uint8_t* in = data + 2;
    size_t n = size - 2;
    Http1Engine e;
    h1_init(e, client);
    if (client) {
        static const char* const kMethods[] = {"GET", "HEAD", "CONNECT", "POST"};
        const char* m = kMethods[opts & 3];
        h1_send_request(e, ByteSpan(m, __builtin_strlen(m)), ByteSpan("/", 1), ByteSpan("1.1", 3),
                        nullptr, 0);
        h1_end_message(e, nullptr, 0);
        h1_output_clear(e);
    }
    bool cycle = opts & 4;
    bool retain = opts & 8;
    int owner = 0;
    size_t pos = 0;
    bool alive = true;
    while (pos < n && alive) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = (seed >> 16) % 64 + 1;
        if ((seed >> 8) % 8 == 0) piece = n - pos; // sometimes the whole rest
        if (piece > n - pos) piece = n - pos;
        H1Retain r;
        Error err = h1_receive(e, ByteSpan(in + pos, piece), retain ? &owner : nullptr, r);
        pos += piece;
        if (!ok(err)) break;
        alive = drain(e, in, n, cycle);
        if ((opts & 16) && (seed >> 4) % 16 == 0) {
            uint64_t t = h1_trailing_size(e);
            uint8_t* buf = static_cast<uint8_t*>(std::malloc(t ? t : 1));
            h1_take_trailing(e, buf);
            std::free(buf);
        }
    }
    if (alive) {
        H1Retain r;
        if (ok(h1_receive(e, ByteSpan(), nullptr, r))) drain(e, in, n, cycle);
    }
    h1_retained_take(e);
    h1_free(e);
}

} // namespace velk::fuzz
