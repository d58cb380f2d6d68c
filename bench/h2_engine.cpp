// HTTP/2 engine benchmark: a client engine and a server engine in memory.
//   1. request/response pairs per second: GET with 10 fields, 200 with 3
//      fields and a 1 KiB body, one stream at a time;
//   2. bulk DATA throughput in MB/s on one stream, server to client.
// Usage: bench_h2_engine [pairs] [bulk MiB]
#include "http2/engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace velk;

namespace {

struct Side {
    H2Engine* e;
    FrameWriter* w;
    explicit Side(bool client) : e(h2_engine_create(client)), w(frame_writer_create(client)) {}
    ~Side() {
        h2_engine_free(e);
        frame_writer_free(w);
    }
};

// Moves `from`'s output into `to` and hands every event to `on`.
template <class F> bool deliver(Side& from, Side& to, F on) {
    ByteSpan out = h2_output(*from.w);
    if (out.len == 0) return true;
    if (!ok(h2_receive_bytes(*to.e, *to.w, out))) return false;
    h2_output_consume(*from.w, size_t(out.len));
    for (;;) {
        EngineEvent ev;
        if (!ok(h2_next_event(*to.e, *to.w, &ev))) return false;
        if (ev.kind == EventKind::NeedData) return true;
        on(ev);
    }
}

HeaderField field(const char* n, const char* v) {
    return HeaderField{ByteSpan(n, std::strlen(n)), ByteSpan(v, std::strlen(v))};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? std::atol(argv[1]) : 200000;
    const long bulk_mib = argc > 2 ? std::atol(argv[2]) : 1024;

    // 1. Request/response pairs. A server serves 4096 streams per connection,
    // so a fresh connection pair is set up every 4000 requests (included in
    // the timing, as it would be in practice).
    {
        const HeaderField req[] = {
            field("host", "bench.example"),
            field("user-agent", "velk-bench/1.0"),
            field("accept", "text/html,application/xhtml+xml"),
            field("accept-encoding", "gzip, deflate, br"),
            field("accept-language", "en-US,en;q=0.9"),
            field("cache-control", "no-cache"),
            field("cookie", "session=0123456789abcdef"),
            field("referer", "https://bench.example/start"),
            field("x-request-id", "f0e1d2c3b4a59687"),
            field("pragma", "no-cache"),
        };
        const HeaderField resp[] = {field("content-type", "text/plain"),
                                    field("content-length", "1024"), field("server", "velk")};
        std::string body(1024, 'b');
        long done = 0;
        uint64_t received = 0;
        auto t0 = std::chrono::steady_clock::now();
        while (done < pairs) {
            Side c(true), s(false);
            auto on_server = [&](const EngineEvent& ev) {
                if (ev.kind != EventKind::EndOfMessage) return;
                h2_send_response(*s.e, *s.w, ev.stream_id, 200, resp, 3, false);
                h2_send_data(*s.e, *s.w, ev.stream_id, ByteSpan(body.data(), body.size()));
                h2_end_message(*s.e, *s.w, ev.stream_id, nullptr, 0);
            };
            auto on_client = [&](const EngineEvent& ev) {
                if (ev.kind == EventKind::Data) received += ev.data.len;
                if (ev.kind == EventKind::EndOfMessage) done++;
            };
            h2_emit_preface(*c.e, *c.w);
            for (long i = 0; i < 4000 && done < pairs; i++) {
                uint32_t id;
                if (!ok(h2_send_request(*c.e, *c.w, ByteSpan("GET", 3), ByteSpan("/index.html", 11),
                                        req, 10, &id)) ||
                    !ok(h2_end_message(*c.e, *c.w, id, nullptr, 0)) || !deliver(c, s, on_server) ||
                    !deliver(s, c, on_client)) {
                    std::fprintf(stderr, "engine error\n");
                    return 1;
                }
            }
        }
        const double t = seconds_since(t0);
        std::printf("h2_engine request/response: %ld pairs in %.3f s = %.0f pairs/s (%llu body "
                    "bytes)\n",
                    done, t, double(done) / t, static_cast<unsigned long long>(received));
    }

    // 2. Bulk DATA, server to client, 64 KiB per send.
    {
        Side c(true), s(false);
        h2_emit_preface(*c.e, *c.w);
        uint32_t id = 0;
        const HeaderField host = field("host", "bulk");
        h2_send_request(*c.e, *c.w, ByteSpan("GET", 3), ByteSpan("/bulk", 5), &host, 1, &id);
        h2_end_message(*c.e, *c.w, id, nullptr, 0);
        deliver(c, s, [](const EngineEvent&) {});
        h2_send_response(*s.e, *s.w, id, 200, nullptr, 0, false);
        std::string chunk(65536, 'd');
        const uint64_t total = uint64_t(bulk_mib) << 20;
        uint64_t sent = 0, received = 0;
        auto on_client = [&](const EngineEvent& ev) {
            if (ev.kind == EventKind::Data) received += ev.data.len;
        };
        auto t0 = std::chrono::steady_clock::now();
        while (received < total) {
            // Keep about one window's worth parked, as a real sender would.
            uint64_t pending = 0;
            h2_stream_pending_bytes(*s.e, id, &pending);
            if (sent < total && pending < chunk.size()) {
                h2_send_data(*s.e, *s.w, id, ByteSpan(chunk.data(), chunk.size()));
                sent += chunk.size();
            }
            if (!deliver(s, c, on_client) || !deliver(c, s, [](const EngineEvent&) {})) {
                std::fprintf(stderr, "engine error\n");
                return 1;
            }
        }
        const double t = seconds_since(t0);
        std::printf("h2_engine bulk DATA: %llu MiB in %.3f s = %.0f MB/s\n",
                    static_cast<unsigned long long>(received >> 20), t, double(received) / t / 1e6);
    }
    return 0;
}
