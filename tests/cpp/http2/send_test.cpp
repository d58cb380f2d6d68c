// Send path: heads, body parking and release, trailers, resets, GOAWAY, the
// misuse rules, table size updates, and the h2c seeding hook.
#include "h2_test_util.h"

#include "http2/hpack_decoder.h"

using namespace h2test;

namespace {

// A server with a request open on stream 1 (not ended) and output drained.
struct ServerWithRequest : Server {
    // Passing `end` as true closes the client's half of stream 1, so the record goes as soon as
    // the response ends. With false the record outlives the response. Draining here means later
    // frame counts cover only what the test itself causes.
    explicit ServerWithRequest(bool end = false) {
        feed(headers(1, get_req(), end));
        drain_events();
        take_output();
    }
};

// HPACK state carries over from block to block, so blocks from one connection must go through the
// same decoder in the order they were written. A decode failure is recorded without stopping the
// test.
Fields decode(HpackDecoder& d, const std::string& blk) {
    const HeaderField* f = nullptr;
    size_t n = 0;
    EXPECT_EQ(decode_header_block(d, ByteSpan(blk.data(), blk.size()), &f, &n), Error::Ok);
    Fields out;
    for (size_t i = 0; i < n; i++)
        out.emplace_back(str(f[i].name), str(f[i].value));
    return out;
}

} // namespace

TEST(H2Send, RequestHeadPseudoHeadersAndAuthority) {
    Client c;
    // The `Host` field is turned into `:authority` and must not appear a second time as a regular
    // field. The expected list below also pins the order, pseudo-headers first.
    HF extra(Fields{{"Host", "example.org"}, {"accept", "*/*"}});
    uint32_t id = 0;
    ASSERT_EQ(h2_send_request(*c.e, *c.w, ByteSpan("GET", 3), ByteSpan("/x", 2), extra.data(),
                              extra.size(), &id),
              Error::Ok);
    EXPECT_EQ(id, 1u);
    auto fs = c.take_frames();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].type, kH2Headers);
    EXPECT_EQ(fs[0].flags, kH2FlagEndHeaders); // never END_STREAM on a request head
    HpackDecoder d;
    ASSERT_EQ(hpack_decoder_init(d), Error::Ok);
    EXPECT_EQ(decode(d, fs[0].payload), (Fields{{":method", "GET"},
                                                {":scheme", "https"},
                                                {":authority", "example.org"},
                                                {":path", "/x"},
                                                {"accept", "*/*"}}));
    hpack_decoder_free(d);
    EXPECT_EQ(c.request(), 3u);
    c.take_output();

    // The next three requests fail for different reasons: two host values that disagree, a value
    // with a tab in it, and a connection-specific field, which HTTP/2 forbids. Each has its own
    // error code.
    HF conflict(Fields{{"host", "a"}, {"host", "b"}});
    EXPECT_EQ(h2_send_request(*c.e, *c.w, ByteSpan("GET", 3), ByteSpan("/", 1), conflict.data(),
                              conflict.size(), &id),
              Error::ConflictingAuthority);
    HF bad(Fields{{"x", "a\tb"}});
    EXPECT_EQ(h2_send_request(*c.e, *c.w, ByteSpan("GET", 3), ByteSpan("/", 1), bad.data(),
                              bad.size(), &id),
              Error::InvalidField);
    HF conn(Fields{{"connection", "close"}});
    EXPECT_EQ(h2_send_request(*c.e, *c.w, ByteSpan("GET", 3), ByteSpan("/", 1), conn.data(),
                              conn.size(), &id),
              Error::LocalProtocol);
    // A refused request must leave no bytes behind. Ids 1 and 3 were used before, and the next
    // good request gets 9, so the three refusals used up 5 and 7 between them: not every kind of
    // refusal costs an id.
    EXPECT_TRUE(c.take_output().empty());
    // The failed requests consumed their ids.
    EXPECT_EQ(c.request(), 9u);
}

TEST(H2Send, ServerCannotSendRequestAndClientCannotRespond) {
    Server s;
    uint32_t id;
    EXPECT_EQ(h2_send_request(*s.e, *s.w, ByteSpan("GET", 3), ByteSpan("/", 1), nullptr, 0, &id),
              Error::LocalProtocol);
    Client c;
    // This is stream 1, the only one opened here. Ids 3 and 5 below are therefore still idle, and
    // 2 has the parity of server-opened streams, so no call may act on them.
    uint32_t rid = c.request();
    c.take_output();
    EXPECT_EQ(h2_send_response(*c.e, *c.w, rid, 200, nullptr, 0, false), Error::LocalProtocol);
    EXPECT_EQ(h2_send_informational(*c.e, *c.w, rid, 103, nullptr, 0), Error::LocalProtocol);
    // A client opens streams only through send_request.
    EXPECT_EQ(h2_send_data(*c.e, *c.w, 3, ByteSpan("x", 1)), Error::LocalProtocol);
    EXPECT_EQ(h2_end_message(*c.e, *c.w, 5, nullptr, 0), Error::LocalProtocol);
    EXPECT_EQ(h2_reset_stream(*c.e, *c.w, 3, kH2Cancel), Error::LocalProtocol);
    EXPECT_EQ(h2_reset_stream(*c.e, *c.w, 2, kH2Cancel), Error::LocalProtocol);
    EXPECT_TRUE(c.take_output().empty());
}

TEST(H2Send, ResponseRules) {
    // Statuses 99 and 600 sit just outside the accepted range. 101 is refused because HTTP/2 has
    // no protocol switch, and 100 with the end flag because an interim response cannot finish a
    // stream.
    ServerWithRequest s;
    EXPECT_EQ(h2_send_response(*s.e, *s.w, 1, 600, nullptr, 0, false), Error::LocalProtocol);
    EXPECT_EQ(h2_send_response(*s.e, *s.w, 1, 99, nullptr, 0, false), Error::LocalProtocol);
    EXPECT_EQ(h2_send_response(*s.e, *s.w, 1, 101, nullptr, 0, false), Error::LocalProtocol);
    EXPECT_EQ(h2_send_response(*s.e, *s.w, 1, 100, nullptr, 0, true), Error::LocalProtocol);
    // No stream record, and ids the server may not open.
    EXPECT_EQ(h2_send_response(*s.e, *s.w, 3, 200, nullptr, 0, false), Error::LocalProtocol);
    EXPECT_EQ(h2_send_response(*s.e, *s.w, 2, 200, nullptr, 0, false), Error::LocalProtocol);
    EXPECT_EQ(h2_send_data(*s.e, *s.w, 5, ByteSpan("x", 1)), Error::LocalProtocol);
    EXPECT_EQ(h2_end_message(*s.e, *s.w, 7, nullptr, 0), Error::LocalProtocol);
    // Body before the final response.
    EXPECT_EQ(h2_send_data(*s.e, *s.w, 1, ByteSpan("x", 1)), Error::LocalProtocol);
    EXPECT_EQ(h2_end_message(*s.e, *s.w, 1, nullptr, 0), Error::LocalProtocol);
    // The refusals wrote nothing and did not disturb stream 1, which is why the valid sequence
    // that follows still succeeds on it.
    EXPECT_TRUE(s.take_output().empty());

    ASSERT_EQ(h2_send_informational(*s.e, *s.w, 1, 103, nullptr, 0), Error::Ok);
    HF f(Fields{{"content-type", "text/plain"}});
    ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, f.data(), f.size(), false), Error::Ok);
    // A second final response or interim after the final one.
    EXPECT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::LocalProtocol);
    EXPECT_EQ(h2_send_informational(*s.e, *s.w, 1, 100, nullptr, 0), Error::LocalProtocol);
    auto fs = s.take_frames();
    ASSERT_EQ(fs.size(), 2u);
    HpackDecoder d;
    ASSERT_EQ(hpack_decoder_init(d), Error::Ok);
    // One decoder reads both blocks in wire order, interim head first, because the second may
    // refer to table entries made by the first.
    EXPECT_EQ(decode(d, fs[0].payload), (Fields{{":status", "103"}}));
    EXPECT_EQ(decode(d, fs[1].payload),
              (Fields{{":status", "200"}, {"content-type", "text/plain"}}));
    hpack_decoder_free(d);

    // The request was never ended by the client, so stream 1 is now closed on the server's side
    // only. The refusals that follow come from that half-closed state.
    ASSERT_EQ(h2_end_message(*s.e, *s.w, 1, nullptr, 0), Error::Ok);
    // Local side closed now.
    EXPECT_EQ(h2_end_message(*s.e, *s.w, 1, nullptr, 0), Error::LocalProtocol);
    EXPECT_EQ(h2_send_data(*s.e, *s.w, 1, ByteSpan("x", 1)), Error::LocalProtocol);
    EXPECT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::LocalProtocol);
    fs = s.take_frames();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].type, kH2Data);
    // The head went out without END_STREAM, so ending the message with no trailers needs an empty
    // DATA frame to carry the flag.
    EXPECT_EQ(fs[0].flags, kH2FlagEndStream);
    EXPECT_TRUE(fs[0].payload.empty());
}

TEST(H2Send, ResponseWithEndStreamRemovesFinishedStream) {
    // With the request already ended, END_STREAM on the response closes the second half and the
    // record is dropped during the call. A later window lookup then returns false.
    ServerWithRequest s(true);
    ASSERT_EQ(s.e->streams.count, 1u);
    ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 204, nullptr, 0, true), Error::Ok);
    EXPECT_EQ(s.e->streams.count, 0u);
    int32_t w;
    EXPECT_FALSE(h2_stream_send_window(*s.e, 1, &w));
}

TEST(H2Flow, DataParksBeyondWindowsAndIsReleasedByBoth) {
    ServerWithRequest s(true);
    ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::Ok);
    s.take_output();
    // Both send windows start at 65535, so that much of the 100000 bytes leaves now. Split at the
    // 16384-byte frame limit it makes three full frames (49152 bytes) and one of 16383, and 34465
    // bytes stay parked.
    std::string body(100000, 'b');
    ASSERT_EQ(h2_send_data(*s.e, *s.w, 1, ByteSpan(body.data(), body.size())), Error::Ok);
    auto fs = s.take_frames();
    std::vector<size_t> sizes;
    for (auto& f : fs)
        sizes.push_back(f.payload.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 16384, 16383}));
    uint64_t pending = 0;
    ASSERT_TRUE(h2_stream_pending_bytes(*s.e, 1, &pending));
    EXPECT_EQ(pending, 100000u - 65535);
    EXPECT_TRUE(h2_has_pending_send(*s.e));
    EXPECT_EQ(h2_connection_send_window(*s.e), 0);

    // The end is parked behind the bytes.
    ASSERT_EQ(h2_end_message(*s.e, *s.w, 1, nullptr, 0), Error::Ok);
    EXPECT_TRUE(s.take_output().empty());

    // Connection credit alone releases nothing.
    s.feed(frame(kH2WindowUpdate, 0, 0, u32be(40000)));
    // The connection window is now 40000 but the stream window is still 0. Sending is bounded by
    // the smaller of the two.
    EXPECT_EQ(s.next().kind, EventKind::WindowUpdate);
    EXPECT_TRUE(s.take_output().empty());
    // Stream credit too: 34465 bytes leave, the last with END_STREAM.
    s.feed(frame(kH2WindowUpdate, 0, 1, u32be(40000)));
    EXPECT_EQ(s.next().kind, EventKind::WindowUpdate);
    // Both windows now allow 40000, which covers the 34465 parked bytes, so the queue empties and
    // the parked end goes with it. END_STREAM belongs on the last frame only.
    fs = s.take_frames();
    size_t total = 0;
    for (auto& f : fs)
        total += f.payload.size();
    EXPECT_EQ(total, 34465u);
    EXPECT_EQ(fs.back().flags, kH2FlagEndStream);
    EXPECT_FALSE(h2_has_pending_send(*s.e));
    EXPECT_EQ(s.e->streams.count, 0u); // both sides closed: record gone
}

TEST(H2Flow, TrailersWaitForParkedBytes) {
    ServerWithRequest s;
    ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::Ok);
    // Setting 4 is the initial window size, and it also adjusts streams that are already open.
    // Nothing has been sent on stream 1, so its window becomes exactly 10, and 10 of the 16 bytes
    // below can leave.
    s.feed(settings(setting(4, 10)));
    s.drain_events();
    s.take_output();
    ASSERT_EQ(h2_send_data(*s.e, *s.w, 1, ByteSpan("0123456789abcdef", 16)), Error::Ok);
    HF t(Fields{{"x-sum", "1"}});
    // Trailers are not flow controlled, yet they must queue behind the 6 parked bytes. Sent early,
    // their END_STREAM would cut the body short.
    ASSERT_EQ(h2_end_message(*s.e, *s.w, 1, t.data(), t.size()), Error::Ok);
    auto fs = s.take_frames();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].payload, "0123456789");
    s.feed(frame(kH2WindowUpdate, 0, 1, u32be(100)));
    s.drain_events();
    fs = s.take_frames();
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].payload, "abcdef");
    // The final DATA frame must not end the stream, since the trailers still follow and carry
    // END_STREAM themselves.
    EXPECT_EQ(fs[0].flags, 0);
    EXPECT_EQ(fs[1].type, kH2Headers);
    EXPECT_EQ(fs[1].flags, kH2FlagEndStream | kH2FlagEndHeaders);

    // Forbidden and invalid trailers.
    ServerWithRequest u;
    ASSERT_EQ(h2_send_response(*u.e, *u.w, 1, 200, nullptr, 0, false), Error::Ok);
    HF cl(Fields{{"content-length", "1"}});
    EXPECT_EQ(h2_end_message(*u.e, *u.w, 1, cl.data(), cl.size()), Error::LocalProtocol);
    // Name syntax is checked before the list of forbidden trailers: the uppercase spelling gives
    // InvalidField, while the same name in lowercase gives LocalProtocol. Request heads differ, as
    // `Host` with a capital is accepted there.
    HF ct(Fields{{"Content-Type", "x"}});
    EXPECT_EQ(h2_end_message(*u.e, *u.w, 1, ct.data(), ct.size()), Error::InvalidField);
    HF ct2(Fields{{"content-type", "x"}});
    EXPECT_EQ(h2_end_message(*u.e, *u.w, 1, ct2.data(), ct2.size()), Error::LocalProtocol);
}

TEST(H2Flow, InitialWindowDecreaseMakesWindowNegative) {
    ServerWithRequest s;
    ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::Ok);
    std::string body(1000, 'z');
    ASSERT_EQ(h2_send_data(*s.e, *s.w, 1, ByteSpan(body.data(), body.size())), Error::Ok);
    // A new initial size shifts open streams by the difference. 65535 - 1000 sent leaves 64535,
    // and the change of -65535 takes that to -1000. A negative window is legal and must not be
    // clamped to 0.
    s.feed(settings(setting(4, 0)));
    EXPECT_EQ(s.next().kind, EventKind::Settings);
    int32_t w = 0;
    ASSERT_TRUE(h2_stream_send_window(*s.e, 1, &w));
    EXPECT_EQ(w, -1000);
    s.take_output();
    ASSERT_EQ(h2_send_data(*s.e, *s.w, 1, ByteSpan("q", 1)), Error::Ok);
    EXPECT_TRUE(s.take_output().empty());
    // Raising it again releases the byte once the window is positive.
    s.feed(settings(setting(4, 1001)));
    // The shift is now +1001, so -1000 becomes 1, just enough for the one parked byte. A value of
    // 1000 would leave the window at 0 and the byte still waiting.
    s.drain_events();
    auto fs = s.take_frames();
    ASSERT_EQ(fs.size(), 2u); // SETTINGS ACK, DATA
    EXPECT_EQ(fs[1].payload, "q");
}

TEST(H2Flow, EmptyEndNeverBlockedByWindows) {
    ServerWithRequest s;
    // With a zero window no body byte could leave. An empty DATA frame costs no credit, so the end
    // must go out anyway or the stream would hang.
    s.feed(settings(setting(4, 0)));
    s.drain_events();
    ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::Ok);
    s.take_output();
    ASSERT_EQ(h2_end_message(*s.e, *s.w, 1, nullptr, 0), Error::Ok);
    auto fs = s.take_frames();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].flags, kH2FlagEndStream);
}

TEST(H2Send, ResetAndClose) {
    ServerWithRequest s;
    // The argument works out to 0xffffffff. It checks that an error code outside the defined set
    // is written unchanged in all 32 bits. The record goes at once, although the client never
    // ended its request.
    ASSERT_EQ(h2_reset_stream(*s.e, *s.w, 1, 0x1ffffffffull & 0xffffffff), Error::Ok);
    EXPECT_EQ(s.e->streams.count, 0u);
    // Closed stream: still written. Idle ids or ids out of range: refused.
    EXPECT_EQ(h2_reset_stream(*s.e, *s.w, 1, kH2Cancel), Error::Ok);
    EXPECT_EQ(h2_reset_stream(*s.e, *s.w, 3, kH2Cancel), Error::LocalProtocol);
    EXPECT_EQ(h2_reset_stream(*s.e, *s.w, 2, kH2Cancel), Error::LocalProtocol);
    EXPECT_EQ(h2_reset_stream(*s.e, *s.w, 0, kH2Cancel), Error::LocalProtocol);
    auto fs = s.take_frames();
    // Two frames for the two accepted resets; the refused ones wrote nothing.
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].type, kH2RstStream);
    EXPECT_EQ(fs[0].u32(), 0xffffffffu);

    // Passing -1 lets the engine fill in the last stream id, here 1, the stream the client opened,
    // even though it has been reset. An explicit id may go up to 0x7fffffff, the largest 31-bit
    // value, and one more is refused.
    ASSERT_EQ(h2_close(*s.e, *s.w, kH2NoError, -1), Error::Ok);
    ASSERT_EQ(h2_close(*s.e, *s.w, 7, 0x7fffffff), Error::Ok);
    EXPECT_EQ(h2_close(*s.e, *s.w, 0, 0x80000000ll), Error::LocalProtocol);
    fs = s.take_frames();
    ASSERT_EQ(fs.size(), 2u);
    // In a GOAWAY payload bytes 0 to 3 hold the last stream id and bytes 4 to 7 the error code.
    EXPECT_EQ(fs[0].u32(0), 1u);
    EXPECT_EQ(fs[1].u32(0), 0x7fffffffu);
    EXPECT_EQ(fs[1].u32(4), 7u);
    // Receiving continues after close.
    s.feed(headers(3, get_req(), true));
    EXPECT_EQ(s.next().kind, EventKind::Request);
}

TEST(H2Send, NoRequestAfterPeerGoaway) {
    Client c;
    c.request();
    // The payload names stream 1 as the last one the server will handle, with error code 0. Stream
    // 1 is thus still served, while new requests are refused locally.
    c.feed(frame(kH2Goaway, 0, 0, u32be(1) + u32be(0)));
    EXPECT_EQ(c.next().kind, EventKind::GoAway);
    uint32_t id;
    EXPECT_EQ(h2_send_request(*c.e, *c.w, ByteSpan("GET", 3), ByteSpan("/", 1), nullptr, 0, &id),
              Error::LocalProtocol);
    // Existing streams keep working.
    EXPECT_EQ(h2_end_message(*c.e, *c.w, 1, nullptr, 0), Error::Ok);
}

namespace {

// A client whose server allows `limit` concurrent streams, with `n` POST
// requests created (bodies "body-<id>", ended); the output is drained.
struct LimitedClient : Client {
    std::vector<uint32_t> ids;
    // The limit (setting 3) is fed before the first request, so it already applies when heads are
    // queued. With limit 2 and five requests, ids 1 and 3 are written and 5, 7 and 9 wait, yet
    // each send call still returns Ok. The constructor leaves the written frames in the output for
    // the caller to take.
    LimitedClient(uint32_t limit, int n) {
        feed(settings(setting(3, limit)));
        drain_events();
        for (int i = 0; i < n; i++) {
            const uint32_t id = request("POST", "/up");
            const std::string b = "body-" + std::to_string(id);
            EXPECT_EQ(h2_send_data(*e, *w, id, ByteSpan(b.data(), b.size())), Error::Ok);
            EXPECT_EQ(h2_end_message(*e, *w, id, nullptr, 0), Error::Ok);
            ids.push_back(id);
        }
    }
    // Ends stream `id` with a 204 response and returns what the client writes.
    std::vector<Frame> complete(uint32_t id) {
        // The client has already ended its side, so END_STREAM from the server closes the stream
        // and frees a place. Draining the events lets the engine process this, and the returned
        // frames then show which waiting request took the place. Use it only for ids already
        // written.
        feed(headers(id, {{":status", "204"}}, true));
        drain_events();
        EXPECT_EQ(last_error, Error::Ok);
        return take_frames();
    }
};

// The ids of the HEADERS frames in `fs`, in order.
std::vector<uint32_t> head_ids(const std::vector<Frame>& fs) {
    // Filtering by type keeps SETTINGS ACKs and DATA frames out of the comparison.
    std::vector<uint32_t> out;
    for (auto& f : fs)
        if (f.type == kH2Headers) out.push_back(f.id);
    return out;
}

} // namespace

TEST(H2Send, ClientParksRequestsBeyondTheServersConcurrencyLimit) {
    // RFC 9113 §5.1.2: with the server's limit at 2, requests 5, 7 and 9
    // wait, HEADERS and body alike, and leave in id order as streams close.
    LimitedClient c(2, 5);
    auto fs = c.take_frames();
    EXPECT_EQ(head_ids(fs), (std::vector<uint32_t>{1, 3}));
    for (auto& f : fs)
        EXPECT_LE(f.id, 3u);
    EXPECT_TRUE(h2_has_pending_send(*c.e));
    uint64_t parked = 0;
    ASSERT_TRUE(h2_stream_pending_bytes(*c.e, 5, &parked));
    // Only body bytes count as pending: "body-5" is 6 bytes, and the waiting head is not included.
    EXPECT_EQ(parked, 6u);
    // A parked request the caller resets just goes: the server never saw it.
    ASSERT_EQ(h2_reset_stream(*c.e, *c.w, 7, kH2Cancel), Error::Ok);
    EXPECT_TRUE(c.take_output().empty());
    // A table size change while requests wait: the next block written opens
    // with the size update (RFC 7541 §4.2).
    c.feed(settings(setting(1, 0)));
    c.drain_events();
    EXPECT_TRUE(head_ids(c.take_frames()).empty());

    fs = c.complete(1);
    // The freed place goes to request 5, whose head, body and end all leave together.
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].type, kH2Headers);
    EXPECT_EQ(fs[0].id, 5u);
    // A size update is the bit pattern 001 followed by a 5-bit value, so 0x20 means size 0.
    EXPECT_EQ(uint8_t(fs[0].payload[0]), 0x20) << "size update to 0 first";
    // This decoder never saw the blocks of requests 1 and 3. It can still read this one because a
    // table of size 0 leaves no earlier entries to refer to.
    HpackDecoder d;
    ASSERT_EQ(hpack_decoder_init(d), Error::Ok);
    EXPECT_EQ(decode(d, fs[0].payload), (Fields{{":method", "POST"},
                                                {":scheme", "https"},
                                                {":authority", "example"},
                                                {":path", "/up"}}));
    hpack_decoder_free(d);
    EXPECT_EQ(fs[1].type, kH2Data);
    EXPECT_EQ(fs[1].payload, "body-5");
    EXPECT_EQ(fs[1].flags, kH2FlagEndStream);

    fs = c.complete(3);
    EXPECT_EQ(head_ids(fs), (std::vector<uint32_t>{9})); // 7 was reset
    EXPECT_FALSE(h2_has_pending_send(*c.e));
    // Id 7 was never used: the server cannot send on it.
    c.feed(headers(7, {{":status", "200"}}, true));
    // Although 9 has been sent by now, the unsent 7 is treated as idle and not as closed, hence
    // ProtocolError instead of the StreamStateError that a finished stream gives.
    expect_conn_error(c, Error::ProtocolError, kH2ProtocolError);
}

TEST(H2Send, ParkedRequestsAndTheServer) {
    {
        // A higher limit releases waiting requests at once.
        LimitedClient c(1, 4);
        EXPECT_EQ(head_ids(c.take_frames()), (std::vector<uint32_t>{1}));
        c.feed(settings(setting(3, 3)));
        c.drain_events();
        // Stream 1 still holds one of the three places, so two requests leave and 7 keeps waiting.
        EXPECT_EQ(head_ids(c.take_frames()), (std::vector<uint32_t>{3, 5}));
        // A stream the server resets frees its place too.
        c.feed(frame(kH2RstStream, 0, 3, u32be(kH2RefusedStream)));
        c.drain_events();
        EXPECT_EQ(head_ids(c.take_frames()), (std::vector<uint32_t>{7}));
    }
    {
        // The server's GOAWAY: waiting requests are never written.
        LimitedClient c(1, 3);
        c.take_output();
        c.feed(frame(kH2Goaway, 0, 0, u32be(1) + u32be(0)));
        EXPECT_EQ(c.next().kind, EventKind::GoAway);
        // The GOAWAY drops requests 3 and 5 together with their records, so the pending-bytes
        // lookup below fails instead of reporting 0. Completing stream 1 then frees a place that
        // nothing may take.
        EXPECT_FALSE(h2_has_pending_send(*c.e));
        uint64_t parked = 0;
        EXPECT_FALSE(h2_stream_pending_bytes(*c.e, 3, &parked));
        c.complete(1);
        EXPECT_TRUE(c.take_output().empty());
        EXPECT_EQ(c.e->streams.count, 0u);
    }
    // Frames from the server on a waiting request: an idle stream (RFC 9113
    // §5.1), a connection error.
    const std::string on_idle[] = {
        headers(3, {{":status", "200"}}, true),
        data(3, "x"),
        frame(kH2RstStream, 0, 3, u32be(8)),
        frame(kH2WindowUpdate, 0, 3, u32be(1)),
    };
    // Every case needs its own client, because a connection error ends the connection. With limit
    // 1, request 3 is the one left waiting.
    for (const std::string& bytes : on_idle) {
        LimitedClient c(1, 2);
        c.take_output();
        c.feed(bytes);
        expect_conn_error(c, Error::ProtocolError, kH2ProtocolError);
    }
}

TEST(H2Send, PeerTableSizeChangeOpensNextBlockWithSizeUpdate) {
    ServerWithRequest s;
    s.feed(settings(setting(1, 0)));
    s.drain_events();
    s.take_output();
    ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::Ok);
    auto fs = s.take_frames();
    ASSERT_EQ(fs.size(), 1u);
    ASSERT_FALSE(fs[0].payload.empty());
    EXPECT_EQ(uint8_t(fs[0].payload[0]), 0x20) << "size update to 0 first";
    // Only once.
    ASSERT_EQ(h2_send_data(*s.e, *s.w, 1, ByteSpan("x", 1)), Error::Ok);
    HF t(Fields{{"x-t", "1"}});
    ASSERT_EQ(h2_end_message(*s.e, *s.w, 1, t.data(), t.size()), Error::Ok);
    fs = s.take_frames();
    ASSERT_EQ(fs.size(), 2u);
    // The mask keeps the top three bits, where 001 marks a size update. A repeated update on the
    // trailers would show here.
    EXPECT_NE(uint8_t(fs[1].payload[0]) & 0xe0, 0x20);

    // Trailers encoded before the change get the update when they are written.
    ServerWithRequest u;
    ASSERT_EQ(h2_send_response(*u.e, *u.w, 1, 200, nullptr, 0, false), Error::Ok);
    // The zero window parks the byte, which in turn holds the trailers back until after the table
    // size changes.
    u.feed(settings(setting(4, 0)));
    u.drain_events();
    ASSERT_EQ(h2_send_data(*u.e, *u.w, 1, ByteSpan("x", 1)), Error::Ok);
    ASSERT_EQ(h2_end_message(*u.e, *u.w, 1, t.data(), t.size()), Error::Ok);
    // One SETTINGS frame both shrinks the table to 100 and opens the window to 10. The trailers
    // are released by the very frame that changes the table, so their block must already open with
    // the update.
    u.feed(settings(setting(1, 100) + setting(4, 10)));
    u.drain_events();
    fs = u.take_frames();
    const Frame* h = nullptr;
    // The output has not been taken since the response was sent, so its HEADERS frame is in the
    // list too. Keeping the last match selects the trailers.
    for (auto& f : fs)
        if (f.type == kH2Headers) h = &f;
    ASSERT_NE(h, nullptr);
    HpackDecoder d;
    ASSERT_EQ(hpack_decoder_init(d), Error::Ok);
    // Size 100 does not fit in the 5-bit prefix, so the first byte is 0x3f and the rest follows.
    // That is why only the top bits are compared here.
    EXPECT_EQ(uint8_t(h->payload[0]) & 0xe0, 0x20);
    EXPECT_EQ(decode(d, h->payload), (Fields{{"x-t", "1"}}));
    hpack_decoder_free(d);
}

TEST(H2c, DecodeSettingsHeader) {
    uint8_t out[256];
    size_t n = 0;
    // MAX_CONCURRENT_STREAMS = 100: 00 03 00 00 00 64.
    ASSERT_EQ(h2c_decode_settings(ByteSpan("AAMAAABk", 8), out, &n), Error::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), setting(3, 100));
    // The header uses unpadded base64url, so "=" is refused, and so is "+" from the standard
    // alphabet. Five characters fail as well, since the last one alone carries 6 bits, less than a
    // byte.
    EXPECT_EQ(h2c_decode_settings(ByteSpan("AAMAAABk=", 9), out, &n), Error::InvalidEncoding);
    EXPECT_EQ(h2c_decode_settings(ByteSpan("AAMAAAB+", 8), out, &n), Error::InvalidEncoding);
    EXPECT_EQ(h2c_decode_settings(ByteSpan("AAMAA", 5), out, &n), Error::InvalidEncoding);
    EXPECT_EQ(h2c_decode_settings(ByteSpan("AB", 2), out, &n),
              Error::InvalidEncoding); // leftover bits
    // 344 characters decode to 258 bytes, just over the 256-byte buffer.
    std::string big(344, 'A');
    EXPECT_EQ(h2c_decode_settings(ByteSpan(big.data(), big.size()), out, &n), Error::TooLarge);
    // Both characters special to base64url are accepted. The result is 3 bytes, not a whole 6-byte
    // setting, so this function checks the encoding only; the length is checked when the
    // connection is seeded.
    EXPECT_EQ(h2c_decode_settings(ByteSpan("-_-_", 4), out, &n), Error::Ok);
    // An empty header is valid and must set the count to 0, replacing the 3 left by the call
    // before.
    EXPECT_EQ(h2c_decode_settings(ByteSpan(), out, &n), Error::Ok);
    EXPECT_EQ(n, 0u);
}

TEST(H2c, SeedStreamOne) {
    // Seeding needs a connection on which no stream has been opened, so this test starts from a
    // bare endpoint and feeds the client's preface by hand further down.
    Endpoint s(false);
    HF f(Fields{{"Host", "h"},
                {"Connection", "Upgrade, HTTP2-Settings"},
                {"Upgrade", "h2c"},
                {"HTTP2-Settings", "AAMAAABk"},
                {"Accept", "*/*"}});
    // Seeding takes the decoded settings payload, not the base64 text in the header field.
    std::string st = setting(4, 1000);
    std::string method = "GET", target = "/up?q";
    ASSERT_EQ(h2c_seed_upgrade(*s.e, ByteSpan(method.data(), 3), ByteSpan(target.data(), 5),
                               f.data(), f.size(), ByteSpan(st.data(), st.size()), true),
              Error::Ok);
    // Overwriting the caller's buffers would show up in the event below if the engine had kept
    // only the spans.
    method = "XXX"; // the engine holds its own copies
    target = "XXXXX";
    Ev r = s.next();
    ASSERT_EQ(r.kind, EventKind::Request);
    EXPECT_EQ(r.stream_id, 1u);
    EXPECT_TRUE(r.end_stream);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/up?q");
    EXPECT_EQ(r.query, "q");
    // The upgrade fields concern the HTTP/1.1 connection alone and are dropped, and the remaining
    // names are lowercased.
    EXPECT_EQ(r.fields, (Fields{{"accept", "*/*"}, {"host", "h"}}));
    EXPECT_EQ(s.next().kind, EventKind::NeedData); // no EndOfMessage
    int32_t w = 0;
    ASSERT_TRUE(h2_stream_send_window(*s.e, 1, &w));
    // The seeded settings already apply to stream 1, before any SETTINGS frame has arrived.
    EXPECT_EQ(w, 1000);
    // The client's preface then flows as usual, and stream 1 is answered.
    s.feed(client_magic() + settings());
    EXPECT_EQ(s.next().kind, EventKind::Settings);
    ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, true), Error::Ok);
    EXPECT_EQ(s.e->streams.count, 0u);
    s.feed(headers(3, get_req(), true));
    Ev r3 = s.next();
    EXPECT_EQ(r3.stream_id, 3u);
    // Stream 1 ended both ways like any other: HEADERS on it now fail the
    // connection (RFC 9113 §5.1).
    s.drain_events();
    s.take_output();
    s.feed(headers(1, get_req(), true));
    expect_conn_error(s, Error::StreamStateError, kH2StreamClosed);
}

TEST(H2c, SeedRefusals) {
    // The first rows break field rules: conflicting authority, a content-length of 5 on a request
    // without a body, and a `te` value other than trailers. The others break settings rules: push
    // takes only 0 or 1, 3 bytes is not a multiple of 6, and 0x80000000 is one above the largest
    // window.
    struct Case {
        Fields fields;
        std::string settings;
        // Tells a request with no settings header apart from one whose header is present but
        // empty.
        bool has_settings;
        Error want;
    } cases[] = {
        {{{"host", "a"}, {":authority", "b"}}, "", false, Error::ConflictingAuthority},
        {{{"content-length", "5"}}, "", false, Error::Malformed},
        {{{"te", "gzip"}}, "", false, Error::Malformed},
        {{}, setting(2, 5), true, Error::ProtocolError},
        {{}, "abc", true, Error::FrameSizeError},
        {{}, setting(4, 0x80000000u), true, Error::FlowControlError},
    };
    for (auto& c : cases) {
        Endpoint s(false);
        HF f(c.fields);
        EXPECT_EQ(h2c_seed_upgrade(*s.e, ByteSpan("GET", 3), ByteSpan("/", 1), f.data(), f.size(),
                                   ByteSpan(c.settings.data(), c.settings.size()), c.has_settings),
                  c.want);
        // Nothing changed: still a fresh connection.
        EXPECT_EQ(s.e->streams.count, 0u);
        EXPECT_EQ(s.e->queue_len, 0u);
        // 65535 is the protocol default, so a refused settings payload must not be stored even in
        // part.
        EXPECT_EQ(s.e->peer_settings.initial_window_size, 65535u);
    }
    // Stream 1 is already taken by an ordinary request, so there is no place left for the upgraded
    // one.
    Server started;
    started.feed(headers(1, get_req(), false));
    started.drain_events();
    EXPECT_EQ(h2c_seed_upgrade(*started.e, ByteSpan("GET", 3), ByteSpan("/", 1), nullptr, 0,
                               ByteSpan(), false),
              Error::StreamStateError);
}
