// Frame layer: writer output, SETTINGS payloads, padding, and the per-frame
// receive checks driven through a server engine.
#include "h2_test_util.h"

using namespace h2test;

TEST(H2FrameWriter, ClientPrefaceIsMagicThenSettingsWithPushDisabled) {
    Endpoint c(true);
    ASSERT_EQ(h2_emit_preface(*c.e, *c.w), Error::Ok);
    ASSERT_EQ(h2_emit_preface(*c.e, *c.w), Error::Ok); // idempotent
    std::string out = c.take_output();
    // 24 bytes of magic, a 9-byte frame header and five settings of 6 bytes each make 63. A second
    // preface from the repeated call would break this size.
    ASSERT_EQ(out.size(), 24u + 9 + 30);
    EXPECT_EQ(out.substr(0, 24), client_magic());
    // The comparison is byte for byte, so the order of the entries matters as well as their
    // values.
    std::string want = settings(setting(3, 128) + setting(6, 65536) + setting(1, 4096) +
                                setting(5, 16384) + setting(2, 0));
    EXPECT_EQ(out.substr(24), want);
}

// A server sends no magic, and in the last place it has setting 8 where the client has setting 2.
// The size is 9 + 5 * 6 = 39.
TEST(H2FrameWriter, ServerPrefaceAnnouncesExtendedConnect) {
    Endpoint s(false);
    ASSERT_EQ(h2_emit_preface(*s.e, *s.w), Error::Ok);
    std::string out = s.take_output();
    EXPECT_EQ(out, settings(setting(3, 128) + setting(6, 65536) + setting(1, 4096) +
                            setting(5, 16384) + setting(8, 1)));
    EXPECT_EQ(out.size(), 39u);
}

TEST(H2FrameWriter, HeaderBlockSplitsIntoContinuations) {
    FrameWriter w;
    // 40000 bytes exceed two full frames of 16384 and leave 40000 - 32768 = 7232 for the third.
    std::string blk(40000, 'a');
    ASSERT_EQ(write_header_block(w, 3, ByteSpan(blk.data(), blk.size()), true), Error::Ok);
    auto fs = parse_frames(std::string(reinterpret_cast<char*>(w.out.data), w.out.len));
    ASSERT_EQ(fs.size(), 3u);
    EXPECT_EQ(fs[0].type, kH2Headers);
    // END_STREAM belongs on the HEADERS frame even though more of the block follows, while
    // END_HEADERS may appear only on the last frame of the block.
    EXPECT_EQ(fs[0].flags, kH2FlagEndStream);
    EXPECT_EQ(fs[0].payload.size(), 16384u);
    EXPECT_EQ(fs[1].type, kH2Continuation);
    EXPECT_EQ(fs[1].flags, 0);
    EXPECT_EQ(fs[2].type, kH2Continuation);
    EXPECT_EQ(fs[2].flags, kH2FlagEndHeaders);
    EXPECT_EQ(fs[2].payload.size(), 7232u);
    for (auto& f : fs)
        EXPECT_EQ(f.id, 3u);

    // An empty block must still give one HEADERS frame with END_HEADERS, so a splitting loop that
    // runs only while bytes remain would write nothing and fail here.
    FrameWriter w2;
    ASSERT_EQ(write_header_block(w2, 1, ByteSpan(), false), Error::Ok);
    auto f2 = parse_frames(std::string(reinterpret_cast<char*>(w2.out.data), w2.out.len));
    ASSERT_EQ(f2.size(), 1u);
    EXPECT_EQ(f2[0].flags, kH2FlagEndHeaders);
    EXPECT_TRUE(f2[0].payload.empty());
}

TEST(H2FrameWriter, GoawayAndReservedBit) {
    FrameWriter w;
    // The last stream id is a 31-bit value, so 0xffffffff has to come out as 0x7fffffff.
    ASSERT_EQ(write_goaway(w, 0xffffffffu, 0xb), Error::Ok);
    ASSERT_EQ(write_frame(w, kH2Ping, 0, 0x80000005u, ByteSpan("12345678", 8)), Error::Ok);
    auto fs = parse_frames(std::string(reinterpret_cast<char*>(w.out.data), w.out.len));
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].payload.size(), 8u);
    EXPECT_EQ(fs[0].u32(0), 0x7fffffffu);
    EXPECT_EQ(fs[0].u32(4), 0xbu);
    // The GOAWAY takes 9 + 8 = 17 bytes and the stream id starts 5 bytes into the next frame
    // header. The raw byte is read because parse_frames masks the top bit, so the id check below
    // would pass even with the bit set.
    EXPECT_EQ(uint8_t(std::string(reinterpret_cast<char*>(w.out.data), w.out.len)[17 + 5]), 0u)
        << "reserved bit must be written as 0";
    EXPECT_EQ(fs[1].id, 5u);
}

TEST(H2Settings, PayloadRules) {
    // The values sit on the edges of the allowed ranges: a frame size of 16383 is one too small
    // and 16777216 one too large, while a window of 2147483648 is one past the 31-bit maximum. The
    // accepted row has an unknown id, which is skipped, and the largest legal values. Seven bytes
    // fail because entries are 6 bytes long.
    struct Case {
        std::string payload;
        Error want;
    } cases[] = {
        {setting(2, 2), Error::ProtocolError},
        {setting(5, 16383), Error::ProtocolError},
        {setting(5, 16777216), Error::ProtocolError},
        {setting(4, 2147483648u), Error::FlowControlError},
        {setting(8, 2), Error::ProtocolError},
        {setting(0x99, 7) + setting(5, 16777215) + setting(4, 2147483647u), Error::Ok},
        {std::string(7, '\0'), Error::FrameSizeError},
    };
    for (auto& c : cases) {
        // A fresh object for each row, since the parser changes it and can judge a later value by
        // what is already stored.
        H2Settings s;
        EXPECT_EQ(parse_settings_payload(ByteSpan(c.payload.data(), c.payload.size()), s, nullptr),
                  c.want);
    }
    H2Settings s;
    H2SettingsResult r;
    // Both entries set the initial window, and the last one wins. The reported delta is the net
    // change from the default: (100 - 65535) + (70000 - 100) = 4465.
    std::string p = setting(4, 100) + setting(4, 70000);
    ASSERT_EQ(parse_settings_payload(ByteSpan(p.data(), p.size()), s, &r), Error::Ok);
    EXPECT_TRUE(r.window_changed);
    EXPECT_EQ(r.window_delta, 70000 - 65535);
    std::string on = setting(8, 1), off = setting(8, 0);
    // Reuses s on purpose: once setting 8 has been turned on, a later 0 is an error, which only
    // shows when the state carries over between payloads.
    ASSERT_EQ(parse_settings_payload(ByteSpan(on.data(), 6), s, nullptr), Error::Ok);
    EXPECT_EQ(parse_settings_payload(ByteSpan(off.data(), 6), s, nullptr), Error::ProtocolError);
    // An error stops at its entry; earlier entries stay applied.
    H2Settings t;
    std::string partial = setting(3, 7) + setting(2, 9) + setting(6, 1);
    EXPECT_EQ(parse_settings_payload(ByteSpan(partial.data(), partial.size()), t, nullptr),
              Error::ProtocolError);
    // Entry 3 came before the bad entry and is kept. Entry 6 came after it and is never reached.
    EXPECT_EQ(t.max_concurrent_streams, 7u);
    EXPECT_FALSE(t.has_max_header_list_size);
}

TEST(H2Padding, StripRules) {
    // Payloads are built with explicit lengths because they contain zero bytes. Padding may use up
    // everything after the length byte but no more: with three bytes left, a pad length of 3 gives
    // an empty result and 4 is an error. Priority takes 5 bytes, so in the last row one byte of
    // padding leaves only 4 of them and the frame is too short.
    struct Case {
        uint8_t type, flags;
        std::string payload;
        Error want;
        std::string rest;
    } cases[] = {
        {kH2Data, kH2FlagPadded,
         std::string("\x02"
                     "ab"
                     "\0\0",
                     5),
         Error::Ok, "ab"},
        {kH2Data, kH2FlagPadded, "", Error::FrameSizeError, ""},
        {kH2Data, kH2FlagPadded,
         std::string("\x04"
                     "ab\0",
                     4),
         Error::ProtocolError, ""},
        {kH2Data, kH2FlagPadded,
         std::string("\x03"
                     "ab\0",
                     4),
         Error::Ok, ""},
        {kH2Data, kH2FlagPadded, std::string("\x00", 1), Error::Ok, ""},
        {kH2Headers, kH2FlagPriority,
         std::string("\0\0\0\0\x10"
                     "x",
                     6),
         Error::Ok, "x"},
        {kH2Headers, kH2FlagPriority, std::string("\0\0\0\0", 4), Error::FrameSizeError, ""},
        {kH2Headers, kH2FlagPadded | kH2FlagPriority,
         std::string("\x01\0\0\0\0\x10"
                     "x\0",
                     8),
         Error::Ok, "x"},
        {kH2Headers, kH2FlagPadded | kH2FlagPriority, std::string("\x01\0\0\0\0\0", 6),
         Error::FrameSizeError, ""},
    };
    for (auto& c : cases) {
        ByteSpan p(c.payload.data(), c.payload.size());
        EXPECT_EQ(strip_padding(c.type, c.flags, &p), c.want) << c.payload.size();
        // What p holds after a failure is left unchecked, so callers should not use it then.
        if (ok(c.want)) {
            EXPECT_EQ(str(p), c.rest);
        }
    }
    // The stream dependency comes out without the exclusive bit.
    const std::string prio("\x80\0\0\x07\x10"
                           "x",
                           6);
    ByteSpan p(prio.data(), prio.size());
    // The dependency is an optional output; the calls in the loop above leave it out.
    uint32_t dependency = 0;
    ASSERT_EQ(strip_padding(kH2Headers, kH2FlagPriority, &p, &dependency), Error::Ok);
    EXPECT_EQ(dependency, 7u);
}

// Each row is fed to a server after its preface; the connection either keeps
// going (no error, no GOAWAY) or fails with the kind and GOAWAY code given.
TEST(H2FrameReceive, TableOfFrameChecks) {
    // The code column is read only for failing rows. Some rows break two rules and so fix the
    // order of the checks: an RST_STREAM of 5 bytes or an empty padded DATA frame on an idle
    // stream is reported as a size error, not as a use of an idle stream. The oversized row sends
    // just a header announcing 16385 bytes, so it must be refused without waiting for the payload.
    // The window overflow row adds 2147483647 to a connection window that is already above zero.
    struct Case {
        const char* name;
        std::string bytes;
        Error want;
        uint32_t code;
    } cases[] = {
        {"unknown type ignored", frame(0x10, 0xff, 0, std::string(16384, 'u')), Error::Ok, 0},
        {"unknown type on a stream", frame(0xfa, 0, 7, "x"), Error::Ok, 0},
        {"priority on stream 0", frame(kH2Priority, 0, 0, std::string(5, '\0')),
         Error::ProtocolError, kH2ProtocolError},
        {"priority on idle stream", frame(kH2Priority, 0, 99, std::string(5, '\0')), Error::Ok, 0},
        {"priority of 4 bytes", frame(kH2Priority, 0, 1, std::string(4, '\0')),
         Error::FrameSizeError, kH2FrameSizeError},
        {"oversized header", frame_header(16385, kH2Data, 0, 1), Error::FrameSizeError,
         kH2FrameSizeError},
        {"ping of 7", frame(kH2Ping, 0, 0, std::string(7, '\0')), Error::FrameSizeError,
         kH2FrameSizeError},
        {"ping on stream", frame(kH2Ping, 0, 1, std::string(8, '\0')), Error::ProtocolError,
         kH2ProtocolError},
        {"goaway of 7", frame(kH2Goaway, 0, 0, std::string(7, '\0')), Error::FrameSizeError,
         kH2FrameSizeError},
        {"goaway on stream", frame(kH2Goaway, 0, 1, std::string(8, '\0')), Error::ProtocolError,
         kH2ProtocolError},
        {"window update of 3", frame(kH2WindowUpdate, 0, 0, std::string(3, '\0')),
         Error::FrameSizeError, kH2FrameSizeError},
        {"window update 0 on connection", frame(kH2WindowUpdate, 0, 0, u32be(0)),
         Error::ProtocolError, kH2ProtocolError},
        {"window update on idle stream", frame(kH2WindowUpdate, 0, 5, u32be(1)),
         Error::ProtocolError, kH2ProtocolError},
        {"connection window overflow", frame(kH2WindowUpdate, 0, 0, u32be(0x7fffffff)),
         Error::FlowControlError, kH2FlowControlError},
        {"rst of 5", frame(kH2RstStream, 0, 1, std::string(5, '\0')), Error::FrameSizeError,
         kH2FrameSizeError},
        {"rst on stream 0", frame(kH2RstStream, 0, 0, u32be(8)), Error::ProtocolError,
         kH2ProtocolError},
        {"rst on idle stream", frame(kH2RstStream, 0, 3, u32be(8)), Error::ProtocolError,
         kH2ProtocolError},
        {"settings ack with payload", frame(kH2Settings, kH2FlagAck, 0, setting(1, 1)),
         Error::FrameSizeError, kH2FrameSizeError},
        {"settings of 7 bytes", frame(kH2Settings, 0, 0, std::string(7, '\0')),
         Error::FrameSizeError, kH2FrameSizeError},
        {"settings on a stream", frame(kH2Settings, 0, 1, ""), Error::ProtocolError,
         kH2ProtocolError},
        {"settings enable push 2", settings(setting(2, 2)), Error::ProtocolError, kH2ProtocolError},
        {"settings window too big", settings(setting(4, 0x80000000u)), Error::FlowControlError,
         kH2FlowControlError},
        {"data on stream 0", data(0, "x"), Error::ProtocolError, kH2ProtocolError},
        {"data on idle stream", data(1, "x"), Error::ProtocolError, kH2ProtocolError},
        {"data padded empty", frame(kH2Data, kH2FlagPadded, 1, ""), Error::FrameSizeError,
         kH2FrameSizeError},
        {"headers on stream 0", headers(0, get_req(), true), Error::ProtocolError,
         kH2ProtocolError},
        {"headers on even stream", headers(2, get_req(), true), Error::ProtocolError,
         kH2ProtocolError},
        {"headers with bad pad length",
         frame(kH2Headers, kH2FlagPadded | kH2FlagEndHeaders, 1,
               std::string("\x05"
                           "ab",
                           3)),
         Error::ProtocolError, kH2ProtocolError},
        {"continuation outside block", frame(kH2Continuation, kH2FlagEndHeaders, 1, ""),
         Error::ProtocolError, kH2ProtocolError},
        {"push promise", frame(kH2PushPromise, kH2FlagEndHeaders, 1, u32be(2)),
         Error::ProtocolError, kH2ProtocolError},
        {"bad hpack", frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, "\x80"),
         Error::CompressionError, kH2CompressionError},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own server, because a connection error is permanent and the rows
        // about idle streams depend on nothing having been opened.
        Server s;
        // Accepting the bytes succeeds even for a bad frame. The error appears when the next event
        // is asked for.
        ASSERT_EQ(s.feed(c.bytes), Error::Ok);
        if (ok(c.want)) {
            s.drain_events();
            EXPECT_EQ(s.last_error, Error::Ok) << kind_name(s.last_error);
            // The frames are a temporary here, so the returned pointer may only be compared with
            // null within this statement.
            EXPECT_EQ(find_frame(s.take_frames(), kH2Goaway), nullptr);
        } else {
            // This also takes the output with the GOAWAY in it, which is why an empty buffer below
            // shows that nothing more was written.
            expect_conn_error(s, c.want, c.code);
            // Sticky: the same error again, nothing more written.
            EngineEvent ev;
            EXPECT_EQ(h2_next_event(*s.e, *s.w, &ev), c.want);
            EXPECT_EQ(s.feed("x"), c.want);
            EXPECT_EQ(s.w->out.len, 0u);
        }
    }
}

TEST(H2Preface, ServerAcceptsSplitMagicAndRejectsEarlyMismatch) {
    Endpoint s(false);
    std::string m = client_magic() + settings();
    // Feeding single bytes puts a break at every position of the magic and of the frame header.
    // The empty SETTINGS frame is complete at byte 24 + 9 = 33, and until then next() must ask for
    // more without failing.
    for (char ch : m) {
        ASSERT_EQ(s.feed(std::string(1, ch)), Error::Ok);
        Ev v = s.next();
        ASSERT_EQ(s.last_error, Error::Ok);
        if (v.kind == EventKind::Settings) break;
    }
    auto fs = s.take_frames();
    // The order is part of the check: the server's own SETTINGS must go out before the ACK of the
    // client's.
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].type, kH2Settings); // own preface
    EXPECT_EQ(fs[1].type, kH2Settings);
    EXPECT_EQ(fs[1].flags, kH2FlagAck);

    Endpoint bad(false);
    // Three bytes are enough to fail, because the magic starts with "PRI". A server that waited
    // for all 24 bytes would report NeedData here.
    ASSERT_EQ(bad.feed("PRX"), Error::Ok);
    expect_conn_error(bad, Error::ProtocolError, kH2ProtocolError);
}

TEST(H2Preface, FirstFrameMustBeSettings) {
    // Client side: a PING first fails, and GOAWAY follows the client's own preface.
    Endpoint c(true);
    ASSERT_EQ(c.feed(frame(kH2Ping, 0, 0, std::string(8, 'p'))), Error::Ok);
    c.next();
    EXPECT_EQ(c.last_error, Error::ProtocolError);
    std::string out = c.take_output();
    ASSERT_EQ(out.substr(0, 24), client_magic());
    // The client's output starts with the magic, which is not a frame and has to be skipped before
    // parsing.
    auto fs = parse_frames(out, true);
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].type, kH2Settings);
    EXPECT_EQ(fs[1].type, kH2Goaway);
    // The error code follows the 4-byte last stream id in a GOAWAY payload.
    EXPECT_EQ(fs[1].u32(4), kH2ProtocolError);

    Endpoint s(false);
    // The magic is right and the request is valid by itself, so the missing SETTINGS frame is the
    // only reason to fail.
    ASSERT_EQ(s.feed(client_magic() + headers(1, get_req(), true)), Error::Ok);
    expect_conn_error(s, Error::ProtocolError, kH2ProtocolError);
}

TEST(H2Preface, SettingsAckOnlyWhenEventDelivered) {
    Endpoint s(false);
    ASSERT_EQ(s.feed(client_magic() + settings(setting(0x77, 1) + setting(3, 9))), Error::Ok);
    // Feeding alone writes nothing, not even the server's own preface. Both it and the ACK appear
    // once next() has delivered the event.
    EXPECT_EQ(s.w->out.len, 0u);
    Ev v = s.next();
    ASSERT_EQ(v.kind, EventKind::Settings);
    ASSERT_EQ(v.settings.size(), 2u);
    EXPECT_EQ(v.settings[0].id, 0x77u); // unknown identifiers are reported
    EXPECT_EQ(v.settings[1].value, 9u);
    auto fs = s.take_frames();
    ASSERT_EQ(fs.size(), 2u);
    // Index 1, because the server's own SETTINGS come first at index 0.
    EXPECT_EQ(fs[1].flags, kH2FlagAck);
    EXPECT_TRUE(fs[1].payload.empty());
}
