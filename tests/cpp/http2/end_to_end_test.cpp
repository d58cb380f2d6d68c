// A client engine and a server engine talking to each other in memory.
#include "h2_test_util.h"

#include <map>

using namespace h2test;

namespace {

// Nothing crosses between the two engines until pump runs, so whatever a test sends beforehand
// waits on its own side.
struct Pair {
    Endpoint client{true};
    Endpoint server{false};

    // Moves bytes both ways until neither side writes more; `on_server` and
    // `on_client` see every event.
    template <class S, class C> void pump(S on_server, C on_client, int max_rounds = 100000) {
        for (int round = 0; round < max_rounds; round++) {
            // Both outputs are taken before either side is fed, so a reply produced in this round
            // travels in the next one. Two empty outputs therefore mean that no bytes are in
            // flight.
            std::string c2s = client.take_output();
            std::string s2c = server.take_output();
            if (c2s.empty() && s2c.empty() && round > 0) return;
            // Feed in slices so the 8 MiB input cap is never approached.
            for (size_t i = 0; i < c2s.size(); i += 1 << 20) {
                // A failed ASSERT here leaves pump, not the test that called it, which is also why
                // pump has to return void.
                ASSERT_EQ(server.feed(c2s.substr(i, 1 << 20)), Error::Ok);
                for (;;) {
                    Ev v = server.next();
                    // Checked before the kind, because next() hands back NeedData on an error too,
                    // and the failure would otherwise pass for the end of the input.
                    ASSERT_EQ(server.last_error, Error::Ok) << kind_name(server.last_error);
                    if (v.kind == EventKind::NeedData) break;
                    on_server(v);
                }
            }
            for (size_t i = 0; i < s2c.size(); i += 1 << 20) {
                ASSERT_EQ(client.feed(s2c.substr(i, 1 << 20)), Error::Ok);
                for (;;) {
                    Ev v = client.next();
                    ASSERT_EQ(client.last_error, Error::Ok) << kind_name(client.last_error);
                    if (v.kind == EventKind::NeedData) break;
                    on_client(v);
                }
            }
        }
        // Reached when bytes are still moving after max_rounds, so two engines that answer each
        // other forever fail the test instead of hanging it.
        FAIL() << "no quiescence";
    }
};

// The letters depend on the stream id and the position, so data that lands in the wrong stream or
// out of order shows up in a plain comparison. Stream 1 starts at 7, the letter 'h', and stream 3
// at 21, the letter 'v'.
std::string body_for(uint32_t id, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (id * 7 + i) % 26);
    return s;
}

} // namespace

// All 100 uploads are queued before any byte is exchanged. That is 7,000,000 bytes against initial
// windows of 65535, so the test passes only if the engines hold data back and resume it as window
// updates arrive.
TEST(H2EndToEnd, ManyConcurrentStreamsWithBodiesBothWays) {
    Pair p;
    ASSERT_EQ(h2_emit_preface(*p.client.e, *p.client.w), Error::Ok);
    const size_t kUpload = 70000;    // above the initial stream window
    const size_t kDownload = 150000; // several window refills
    std::map<uint32_t, std::string> upload_seen, download_seen;
    std::map<uint32_t, int> server_done, client_done;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 100; i++) {
        HF f(Fields{{"host", "e2e"}, {"x-i", std::to_string(i)}});
        uint32_t id = 0;
        ASSERT_EQ(h2_send_request(*p.client.e, *p.client.w, ByteSpan("POST", 4), ByteSpan("/u", 2),
                                  f.data(), f.size(), &id),
                  Error::Ok);
        // b and f die at the end of each iteration, long before pump carries the bytes, so the
        // test relies on these calls keeping no pointers into them.
        std::string b = body_for(id, kUpload);
        ASSERT_EQ(h2_send_data(*p.client.e, *p.client.w, id, ByteSpan(b.data(), b.size())),
                  Error::Ok);
        // The end is requested while most of the body may still be waiting for window, so it has
        // to stay queued behind the data.
        ASSERT_EQ(h2_end_message(*p.client.e, *p.client.w, id, nullptr, 0), Error::Ok);
        ids.push_back(id);
    }
    auto on_server = [&](const Ev& v) {
        const uint32_t id = uint32_t(v.stream_id);
        if (v.kind == EventKind::Request) {
            EXPECT_EQ(v.method, "POST");
            // host was passed first and x-i second, yet the event is expected to list host last.
            EXPECT_EQ(v.fields.back(), (std::pair<std::string, std::string>{"host", "e2e"}));
        } else if (v.kind == EventKind::Data) {
            upload_seen[id] += v.data;
        } else if (v.kind == EventKind::EndOfMessage) {
            // The answer starts only once the whole upload is in. It is written during the
            // server's event loop and leaves with the next round's take_output().
            server_done[id]++;
            HF f(Fields{{"content-length", std::to_string(kDownload)}});
            // The final false keeps the stream open for the body and trailers. A response that is
            // complete by itself passes true and needs no h2_end_message.
            ASSERT_EQ(
                h2_send_response(*p.server.e, *p.server.w, id, 200, f.data(), f.size(), false),
                Error::Ok);
            // Using id + 1 makes the download differ from the upload of the same stream: stream 1
            // uploads from 'h' and downloads from 'o'.
            std::string b = body_for(id + 1, kDownload);
            ASSERT_EQ(h2_send_data(*p.server.e, *p.server.w, id, ByteSpan(b.data(), b.size())),
                      Error::Ok);
            HF t(Fields{{"x-done", "1"}});
            ASSERT_EQ(h2_end_message(*p.server.e, *p.server.w, id, t.data(), t.size()), Error::Ok);
        } else if (v.kind == EventKind::RstStream) {
            ADD_FAILURE() << "server reset " << id;
        }
    };
    auto on_client = [&](const Ev& v) {
        const uint32_t id = uint32_t(v.stream_id);
        if (v.kind == EventKind::Response) {
            EXPECT_EQ(v.status, 200u);
        } else if (v.kind == EventKind::Data) {
            download_seen[id] += v.data;
        } else if (v.kind == EventKind::EndOfMessage) {
            // Trailers arrive as the fields of the EndOfMessage event, not as an event of their
            // own.
            EXPECT_EQ(v.fields, (Fields{{"x-done", "1"}}));
            client_done[id]++;
        } else if (v.kind == EventKind::RstStream) {
            ADD_FAILURE() << "client reset " << id;
        }
    };
    p.pump(on_server, on_client);
    // Must come before the loop, where operator[] would quietly create an entry for a stream that
    // never finished.
    ASSERT_EQ(client_done.size(), 100u);
    for (uint32_t id : ids) {
        EXPECT_EQ(server_done[id], 1);
        EXPECT_EQ(client_done[id], 1);
        // Comparing inside EXPECT_TRUE makes a mismatch print the stream id rather than two very
        // long bodies.
        EXPECT_TRUE(upload_seen[id] == body_for(id, kUpload)) << id;
        EXPECT_TRUE(download_seen[id] == body_for(id + 1, kDownload)) << id;
    }
    // Everything finished: no records left on either side, nothing parked.
    EXPECT_EQ(p.client.e->streams.count, 0u);
    EXPECT_EQ(p.server.e->streams.count, 0u);
    EXPECT_FALSE(h2_has_pending_send(*p.client.e));
    EXPECT_FALSE(h2_has_pending_send(*p.server.e));
}

// The client sends all 130 requests before it has read the server's SETTINGS, so it does not yet
// know the limit and holds nothing back. The server has to turn away the excess: 130 - 128 = 2.
TEST(H2EndToEnd, ServerRefusesAbove128AndClientSeesRefusal) {
    Pair p;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 130; i++) {
        uint32_t id = 0;
        HF f(Fields{{"host", "h"}});
        ASSERT_EQ(h2_send_request(*p.client.e, *p.client.w, ByteSpan("GET", 3), ByteSpan("/", 1),
                                  f.data(), f.size(), &id),
                  Error::Ok);
        ASSERT_EQ(h2_end_message(*p.client.e, *p.client.w, id, nullptr, 0), Error::Ok);
    }
    int requests = 0, refused = 0, responses = 0;
    std::vector<uint32_t> pending;
    auto on_server = [&](const Ev& v) {
        if (v.kind == EventKind::Request) requests++;
        // Ids are only collected here. Answering at once would close streams and could make room
        // for the last two requests, and then nothing would be refused.
        if (v.kind == EventKind::EndOfMessage) pending.push_back(uint32_t(v.stream_id));
    };
    auto on_client = [&](const Ev& v) {
        if (v.kind == EventKind::RstStream && v.error_code == kH2RefusedStream) refused++;
        if (v.kind == EventKind::Response) responses++;
    };
    p.pump(on_server, on_client);
    EXPECT_EQ(requests, 128);
    EXPECT_EQ(refused, 2);
    // With the request already ended, a 204 that ends the stream finishes both directions, which
    // lets both sides drop their records after the second pump.
    for (uint32_t id : pending)
        ASSERT_EQ(h2_send_response(*p.server.e, *p.server.w, id, 204, nullptr, 0, true), Error::Ok);
    p.pump(on_server, on_client);
    EXPECT_EQ(responses, 128);
    EXPECT_EQ(p.client.e->streams.count, 0u);
    EXPECT_EQ(p.server.e->streams.count, 0u);
}

TEST(H2EndToEnd, ClientKeepsWithinTheServersConcurrencyLimit) {
    // Once the server's SETTINGS have arrived, rounds of 300 requests (more
    // than the 128 streams the server allows at a time) with 1 KiB responses
    // and default windows run without a single refusal: the client holds the
    // excess back until streams close.
    Pair p;
    ASSERT_EQ(h2_emit_preface(*p.client.e, *p.client.w), Error::Ok);
    // This exchange delivers the server's SETTINGS before the first request. It is what separates
    // this test from the refusal test above.
    p.pump([](const Ev&) {}, [](const Ev&) {});
    const std::string body(1024, 'r');
    int responses = 0, resets = 0;
    size_t most_open = 0;
    auto on_server = [&](const Ev& v) {
        if (v.kind == EventKind::RstStream) resets++;
        if (v.kind != EventKind::EndOfMessage) return;
        // Sampled before the answer is sent, while the finished request still counts as an open
        // stream.
        if (p.server.e->streams.count > most_open) most_open = p.server.e->streams.count;
        const uint32_t id = uint32_t(v.stream_id);
        ASSERT_EQ(h2_send_response(*p.server.e, *p.server.w, id, 200, nullptr, 0, false),
                  Error::Ok);
        ASSERT_EQ(h2_send_data(*p.server.e, *p.server.w, id, ByteSpan(body.data(), body.size())),
                  Error::Ok);
        ASSERT_EQ(h2_end_message(*p.server.e, *p.server.w, id, nullptr, 0), Error::Ok);
    };
    auto on_client = [&](const Ev& v) {
        if (v.kind == EventKind::RstStream) resets++;
        if (v.kind == EventKind::EndOfMessage) responses++;
    };
    for (int round = 0; round < 10; round++) {
        for (int i = 0; i < 300; i++) {
            uint32_t id = 0;
            HF f(Fields{{"host", "h"}});
            ASSERT_EQ(h2_send_request(*p.client.e, *p.client.w, ByteSpan("GET", 3),
                                      ByteSpan("/", 1), f.data(), f.size(), &id),
                      Error::Ok);
            ASSERT_EQ(h2_end_message(*p.client.e, *p.client.w, id, nullptr, 0), Error::Ok);
        }
        // At most 128 of the 300 requests can be open, so at least 172 are still held by the
        // client here. One pump then has to release them all as earlier streams close.
        EXPECT_TRUE(h2_has_pending_send(*p.client.e));
        p.pump(on_server, on_client);
        EXPECT_FALSE(h2_has_pending_send(*p.client.e));
    }
    EXPECT_EQ(responses, 3000);
    EXPECT_EQ(resets, 0);
    EXPECT_LE(most_open, kH2MaxConcurrentPeerStreams);
    EXPECT_EQ(p.client.e->streams.count, 0u);
}

TEST(H2EndToEnd, PingAndSettingsRoundTrip) {
    Pair p;
    ASSERT_EQ(h2_emit_preface(*p.client.e, *p.client.w), Error::Ok);
    std::vector<EventKind> client_kinds, server_kinds;
    p.pump([&](const Ev& v) { server_kinds.push_back(v.kind); },
           [&](const Ev& v) { client_kinds.push_back(v.kind); });
    // Each side sees the other's SETTINGS; ACKs produce no events.
    EXPECT_EQ(server_kinds, (std::vector<EventKind>{EventKind::Settings}));
    EXPECT_EQ(client_kinds, (std::vector<EventKind>{EventKind::Settings}));
    // These come from the prefaces: the client's carries setting 2 with value 0, the server's
    // setting 8 with value 1.
    EXPECT_TRUE(p.server.e->peer_settings.enable_push == false);
    EXPECT_TRUE(p.client.e->peer_settings.enable_connect_protocol);
}
