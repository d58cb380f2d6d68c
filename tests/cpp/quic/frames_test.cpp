/*
 * Checks the QUIC frame codec from both directions: frames are written, decoded and compared as
 * text, and hand-written byte strings are fed to the decoder with the exact error or size
 * expected. One table of sample frames serves two tests, the round trip and the ack-eliciting
 * check, so a new entry there must suit both. frame_decode reads a single frame from the start of
 * a span, while frame_next walks a payload through a position it advances and also applies the
 * rules on packet kind and receiver. The writer tests compare exact bytes and check that a refused
 * write leaves the buffer as it was.
 */
#include "common/varint.h"
#include "quic/frames.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;
using namespace velk_test;

namespace {

// Flattens a frame into one line so that a single string comparison covers the listed fields and a
// failure prints both sides in full. A field added to Frame goes unchecked by the round trip until
// it is added here too.
std::string describe(const Frame& f) {
    std::string s = "kind=" + std::to_string(int(f.kind)) + " type=" + std::to_string(f.type) +
                    " size=" + std::to_string(f.size) + " sid=" + std::to_string(f.stream_id) +
                    " err=" + std::to_string(f.error_code) + " off=" + std::to_string(f.offset) +
                    " val=" + std::to_string(f.value) +
                    " rpt=" + std::to_string(f.retire_prior_to) +
                    " ft=" + std::to_string(f.frame_type) + " data=" + hex(f.data) +
                    " token=" + hex(f.reset_token) + " fin=" + std::to_string(f.fin) +
                    " bidi=" + std::to_string(f.bidi) + " app=" + std::to_string(f.application);
    // The ACK fields are added only for ACK frames, so a difference in them on another kind of
    // frame would not show up in the comparison.
    if (f.kind == FrameKind::Ack)
        s += " ack=" + std::to_string(f.ack.largest) + "," + std::to_string(f.ack.delay) + "," +
             std::to_string(f.ack.range_count) + "," + std::to_string(f.ack.first_range) + "," +
             hex(f.ack.ranges) + "," + std::to_string(f.ack.has_ecn) + "," +
             std::to_string(f.ack.ect0) + "," + std::to_string(f.ack.ect1) + "," +
             std::to_string(f.ack.ecn_ce);
    return s;
}

// Builders for the round-trip table.
Frame mk(FrameKind k) {
    // Fields other than kind keep the defaults of Frame, and the cases below rely on that:
    // starting again from mk() drops whatever the previous case had set.
    Frame f;
    f.kind = k;
    return f;
}

// The frames in the table hold spans into these arrays instead of copies. The arrays have static
// storage, so the spans stay valid after round_trip_cases() has returned.
const std::vector<uint8_t> kData = unhex("68656c6c6f20717569632066726f6d2074657374"); // 20 bytes
const std::vector<uint8_t> kCid = unhex("0102030405060708090a0b0c0d0e0f1011121314");
const std::vector<uint8_t> kToken16 = unhex("00112233445566778899aabbccddeeff");
const std::vector<uint8_t> kEight = unhex("0001020304050607");
// Three gap and length pairs: 1 and 2, 0 and 16383, 0 and 5. The bytes 7fff are a two-byte varint:
// the top bits 01 give the width and the remaining 14 bits the value 0x3fff. A case using this
// span needs range_count 3.
const std::vector<uint8_t> kRanges = unhex("01 02 00 7fff 00 05");

struct Named {
    const char* name;
    Frame frame;
};

// Builds the sample frames by reusing one variable. Where a case does not start with mk(), it
// inherits the fields of the case before it, so reordering or removing cases can change the later
// ones.
std::vector<Named> round_trip_cases() {
    std::vector<Named> v;
    Frame f = mk(FrameKind::Padding);
    f.type = 0;
    // The other cases leave size alone. The round-trip test replaces it with the number of bytes
    // written before it compares.
    f.size = 37;
    v.push_back({"padding", f});
    f = mk(FrameKind::Ping);
    f.type = 0x01;
    v.push_back({"ping", f});
    f = mk(FrameKind::Ack);
    f.type = 0x02;
    f.ack.largest = 1000000;
    f.ack.delay = 25;
    f.ack.range_count = 3;
    f.ack.first_range = 7;
    f.ack.ranges = span(kRanges);
    v.push_back({"ack with ranges", f});
    // Keeps the ranges and counters of the previous case and changes only the type and the ECN
    // part. The three counts take varints of different widths: 5 fits one byte, 70000 needs four
    // and kVarintMax eight.
    f.type = 0x03;
    f.ack.has_ecn = true;
    f.ack.ect0 = 5;
    f.ack.ect1 = 70000;
    f.ack.ecn_ce = kVarintMax;
    v.push_back({"ack with ecn", f});
    // Starting afresh matters here, since it clears the ranges and ECN counts and leaves an ACK of
    // packet 0 alone.
    f = mk(FrameKind::Ack);
    f.type = 0x02;
    v.push_back({"ack minimal", f});
    f = mk(FrameKind::ResetStream);
    f.type = 0x04;
    f.stream_id = 4;
    f.error_code = 0x10c;
    // For RESET_STREAM, value carries the final size, which follows the stream ID and the error
    // code on the wire.
    f.value = 1u << 20;
    v.push_back({"reset_stream", f});
    f = mk(FrameKind::StopSending);
    f.type = 0x05;
    f.stream_id = kVarintMax;
    f.error_code = 0;
    v.push_back({"stop_sending", f});
    f = mk(FrameKind::Crypto);
    f.type = 0x06;
    f.offset = 1234;
    f.data = span(kData);
    v.push_back({"crypto", f});
    f = mk(FrameKind::NewToken);
    f.type = 0x07;
    f.data = span(kData);
    v.push_back({"new_token", f});
    // Covers the eight STREAM types, whose low bits are flags: 0x04 for an Offset field, 0x02 for
    // a Length field and 0x01 for FIN. Type 0x0d, for instance, has offset 99999, no Length and
    // fin set.
    for (uint64_t t = 0x08; t <= 0x0f; t++) {
        f = mk(FrameKind::Stream);
        f.type = t;
        f.stream_id = 3;
        // The offset must stay 0 when the Offset bit is clear, because the writer refuses a frame
        // whose offset has no field to go in.
        f.offset = (t & 0x04) ? 99999 : 0;
        f.data = span(kData);
        f.fin = t & 1;
        static const char* names[] = {"stream 08", "stream 09", "stream 0a", "stream 0b",
                                      "stream 0c", "stream 0d", "stream 0e", "stream 0f"};
        v.push_back({names[t - 8], f});
    }
    f = mk(FrameKind::Stream);
    // 0x0b sets Length and FIN but not Offset, so this frame ends a stream without carrying data:
    // the length is written as zero.
    f.type = 0x0b;
    f.stream_id = 0;
    f.fin = true;
    v.push_back({"stream empty fin", f});
    f = mk(FrameKind::MaxData);
    f.type = 0x10;
    f.value = 1u << 30;
    v.push_back({"max_data", f});
    f = mk(FrameKind::MaxStreamData);
    f.type = 0x11;
    f.stream_id = 8;
    f.value = 65536;
    v.push_back({"max_stream_data", f});
    f = mk(FrameKind::MaxStreams);
    f.type = 0x12;
    f.bidi = true;
    f.value = 100;
    v.push_back({"max_streams bidi", f});
    f.type = 0x13;
    // The type and bidi have to change together. The direction is told by the type alone on the
    // wire, 0x12 for bidirectional and 0x13 for unidirectional, so a mismatch could not survive
    // the round trip.
    f.bidi = false;
    v.push_back({"max_streams uni", f});
    f = mk(FrameKind::DataBlocked);
    f.type = 0x14;
    f.value = 17;
    v.push_back({"data_blocked", f});
    f = mk(FrameKind::StreamDataBlocked);
    f.type = 0x15;
    f.stream_id = 2;
    f.value = 18;
    v.push_back({"stream_data_blocked", f});
    f = mk(FrameKind::StreamsBlocked);
    f.type = 0x16;
    f.bidi = true;
    f.value = 3;
    v.push_back({"streams_blocked bidi", f});
    f.type = 0x17;
    f.bidi = false;
    v.push_back({"streams_blocked uni", f});
    f = mk(FrameKind::NewConnectionId);
    f.type = 0x18;
    f.value = 5;
    // Equal to the sequence number in value, the highest retire_prior_to that is accepted; the
    // decode table has a row where it is larger and is refused. The 20-byte ID is likewise the
    // longest allowed, and the next case uses the shortest, one byte.
    f.retire_prior_to = 5;
    f.data = span(kCid);
    f.reset_token = span(kToken16);
    v.push_back({"new_connection_id", f});
    f.value = 1;
    f.retire_prior_to = 0;
    f.data = ByteSpan(kCid.data(), 1);
    v.push_back({"new_connection_id short", f});
    f = mk(FrameKind::RetireConnectionId);
    f.type = 0x19;
    f.value = 7;
    v.push_back({"retire_connection_id", f});
    f = mk(FrameKind::PathChallenge);
    f.type = 0x1a;
    f.data = span(kEight);
    v.push_back({"path_challenge", f});
    f.kind = FrameKind::PathResponse;
    f.type = 0x1b;
    v.push_back({"path_response", f});
    f = mk(FrameKind::ConnectionClose);
    f.type = 0x1c;
    f.error_code = 0x0a;
    f.frame_type = 0x06;
    f.data = span(kData);
    v.push_back({"connection_close transport", f});
    f.type = 0x1d;
    f.application = true;
    // The application form has no Frame Type field, so the 0x06 left from the transport case is
    // cleared to match what decoding can give back. The reason text in data is kept.
    f.frame_type = 0;
    f.error_code = 0x100;
    v.push_back({"connection_close application", f});
    f = mk(FrameKind::HandshakeDone);
    f.type = 0x1e;
    v.push_back({"handshake_done", f});
    return v;
}

} // namespace

// Writes a sample, decodes the bytes and compares the two descriptions, then cuts the encoding at
// successive lengths to check that the decoder asks for more input.
TEST(Frames, EveryKindRoundTrips) {
    for (const Named& c : round_trip_cases()) {
        ByteBuffer b;
        ASSERT_EQ(frame_write(b, c.frame), Error::Ok) << c.name;
        Frame back;
        ASSERT_EQ(frame_decode(b.span(), &back), Error::Ok) << c.name << " " << hex(b);
        Frame want = c.frame;
        // The samples do not know their encoded length, whereas the decoder reports the bytes it
        // consumed. Setting size to the buffer length also proves that the whole encoding was
        // consumed.
        want.size = b.len;
        EXPECT_EQ(describe(back), describe(want)) << c.name << " " << hex(b);

        // Every strict prefix is Truncated, except where a shorter frame is
        // valid on its own: a PADDING run, and STREAM data without a Length
        // field (it runs to the end of the payload).
        const bool prefix_valid = c.frame.kind == FrameKind::Padding ||
                                  (c.frame.kind == FrameKind::Stream && !(c.frame.type & 0x02));
        if (prefix_valid) continue;
        // Starts at 0, so empty input has to report Truncated as well.
        for (size_t n = 0; n < b.len; n++) {
            Frame t;
            EXPECT_EQ(frame_decode(ByteSpan(b.data, n), &t), Error::Truncated)
                << c.name << " cut at " << n;
        }
    }
}

TEST(Frames, DecodesRfc9001Payloads) {
    // Appendix A.3: the server's Initial payload, an ACK then a CRYPTO frame.
    auto p = unhex("02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf739"
                   "88cfc79825df566dc5430b9a045a1200130100002e00330024001d00209d3c94"
                   "0d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
                   "020304");
    // frame_next moves pos past the frame it returns, so the second call starts at the CRYPTO
    // frame. The ACK takes 5 bytes, the CRYPTO header 4 (06 00 405a, where 405a is 90) and its
    // data 90, which makes the 99 bytes of the payload.
    uint64_t pos = 0;
    Frame f;
    ASSERT_EQ(frame_next(span(p), &pos, PacketKind::Initial, false, &f), Error::Ok);
    EXPECT_EQ(f.kind, FrameKind::Ack);
    EXPECT_EQ(f.size, 5u);
    EXPECT_FALSE(frame_is_ack_eliciting(f));
    ASSERT_EQ(frame_next(span(p), &pos, PacketKind::Initial, false, &f), Error::Ok);
    EXPECT_EQ(f.kind, FrameKind::Crypto);
    EXPECT_EQ(f.offset, 0u);
    EXPECT_EQ(f.data.len, 90u);
    EXPECT_EQ(f.data[0], 0x02); // ServerHello
    EXPECT_TRUE(frame_is_ack_eliciting(f));
    EXPECT_EQ(pos, p.size());

    // Appendix A.2: a CRYPTO frame then PADDING up to 1162 bytes.
    std::vector<uint8_t> c = unhex("060040f1");
    // The header holds type 06, offset 0 and length 40f1, a two-byte varint for 241. The data is
    // filled with 0x11 and the rest with zeros, so the padding run is 1162 - 245 = 917 bytes long.
    c.resize(4 + 241, 0x11);
    c.resize(1162, 0);
    pos = 0;
    ASSERT_EQ(frame_next(span(c), &pos, PacketKind::Initial, true, &f), Error::Ok);
    EXPECT_EQ(f.kind, FrameKind::Crypto);
    EXPECT_EQ(f.data.len, 241u);
    ASSERT_EQ(frame_next(span(c), &pos, PacketKind::Initial, true, &f), Error::Ok);
    EXPECT_EQ(f.kind, FrameKind::Padding);
    EXPECT_EQ(f.size, 1162u - 245u);
    EXPECT_EQ(pos, c.size());
}

// Runs frame_decode on single encodings, with no packet rules involved. Rows that sit on either
// side of a limit belong together: CRYPTO data of one byte at offset 2^62 - 2 ends at 2^62 - 1 and
// is accepted, while the same byte at 2^62 - 1 is refused.
TEST(Frames, DecodeTable) {
    struct Case {
        const char* hex;
        Error want;
        FrameKind kind;
        // The bytes consumed, which may be fewer than those given: 0000000001 yields 4 because the
        // PING after the zeros is not part of the padding.
        uint64_t size;
    } cases[] = {
        {"4001", Error::Ok, FrameKind::Ping, 2},          // longer type encoding accepted
        {"400000", Error::Ok, FrameKind::Padding, 3},     // two-byte zero type starts padding
        {"0000000001", Error::Ok, FrameKind::Padding, 4}, // run stops at the PING
        // Runs longer than a word: the PING inside the second word, right
        // after the first, and after the last whole word.
        {"00000000000000000000000001", Error::Ok, FrameKind::Padding, 12},
        {"00000000000000000001", Error::Ok, FrameKind::Padding, 9},
        {"0000000000000000000000000000000000", Error::Ok, FrameKind::Padding, 17},
        {"08 04 616263", Error::Ok, FrameKind::Stream, 5},
        {"0c 04 05 616263", Error::Ok, FrameKind::Stream, 6},
        {"02 05 00 01 00 01 00", Error::Ok, FrameKind::Ack, 7},
        {"02 05 00 02 00 0100", Error::Truncated}, // two pairs promised, one present
        {"02 05 00 c000000000000001 00", Error::Truncated},
        {"1f", Error::FrameEncodingError},
        {"30", Error::FrameEncodingError},
        {"4030", Error::FrameEncodingError},
        {"bfffffff", Error::FrameEncodingError},
        {"07 00", Error::FrameEncodingError}, // empty token
        {"18 01 00 15 "
         "0000000000000000000000000000000000000000 00"
         "00000000000000000000000000000000",
         Error::FrameEncodingError},                                                 // 21-byte ID
        {"18 01 00 00 00000000000000000000000000000000", Error::FrameEncodingError}, // empty ID
        {"18 01 02 01 aa 00000000000000000000000000000000", Error::FrameEncodingError}, // rpt > seq
        {"18 01 01 01 aa 000000000000000000000000000000", Error::Truncated}, // 15-byte token
        // CRYPTO and STREAM data may not end at or beyond 2^62.
        {"06 ffffffffffffffff 01 00", Error::FrameEncodingError},
        {"06 fffffffffffffffe 01 00", Error::Ok, FrameKind::Crypto, 11},
        {"0e 00 ffffffffffffffff 01 00", Error::FrameEncodingError},
        {"0c 00 ffffffffffffffff 00", Error::FrameEncodingError},     // runs to the end
        {"0c 00 ffffffffffffffff", Error::Ok, FrameKind::Stream, 10}, // empty data at the top
        {"0e 00 ffffffffffffffff 00", Error::Ok, FrameKind::Stream, 11},
        {"1c 00", Error::Truncated},
        {"1d 00 00", Error::Ok, FrameKind::ConnectionClose, 3},
        {"1c 00 00 00", Error::Ok, FrameKind::ConnectionClose, 4},
        {"1a 0001020304050607", Error::Ok, FrameKind::PathChallenge, 9},
    };
    for (const Case& c : cases) {
        auto b = unhex(c.hex);
        Frame f;
        ASSERT_EQ(frame_decode(span(b), &f), c.want) << c.hex;
        // Rows that expect an error give no kind or size, so the frame is checked only after a
        // successful decode.
        if (c.want != Error::Ok) continue;
        EXPECT_EQ(f.kind, c.kind) << c.hex;
        EXPECT_EQ(f.size, c.size) << c.hex;
    }
}

// A padding run is reported as one frame, so a caller looping over a payload gets one result here
// and not a thousand.
TEST(Frames, ThousandZeroBytesAreOnePaddingFrame) {
    std::vector<uint8_t> z(1000, 0);
    uint64_t pos = 0;
    Frame f;
    ASSERT_EQ(frame_next(span(z), &pos, PacketKind::Handshake, false, &f), Error::Ok);
    EXPECT_EQ(f.kind, FrameKind::Padding);
    EXPECT_EQ(f.size, 1000u);
    EXPECT_EQ(pos, 1000u);
}

TEST(Frames, AckRangesWalkInOrder) {
    // Decodes as largest 100 (4064), delay 0, two further ranges, first range 3, then the pairs 1,
    // 2 and 5, 0. The frame takes 11 of the 12 bytes.
    auto b = unhex("02 4064 00 02 03 01 02 4005 00 07"); // the second gap in a longer form
    Frame f;
    ASSERT_EQ(frame_decode(span(b), &f), Error::Ok);
    // ack_range_next consumes the span it is given, so the walk uses a copy and the span inside
    // the frame stays whole.
    ByteSpan r = f.ack.ranges;
    uint64_t gap, len;
    ASSERT_TRUE(ack_range_next(&r, &gap, &len));
    EXPECT_EQ(gap, 1u);
    EXPECT_EQ(len, 2u);
    ASSERT_TRUE(ack_range_next(&r, &gap, &len));
    EXPECT_EQ(gap, 5u);
    EXPECT_EQ(len, 0u);
    // An empty span ends the walk with false; no separate counter is needed.
    EXPECT_FALSE(ack_range_next(&r, &gap, &len));
    EXPECT_EQ(f.size, b.size() - 1); // the trailing 07 is the next frame
}

// frame_next turns the decoder's own errors into ProtocolViolation: the first row is Truncated and
// the next two are FrameEncodingError when given to frame_decode directly. The remaining rows pair
// well-formed frames with packet kinds and receivers that allow or forbid them.
TEST(Frames, DecodeErrorsAndForbiddenFramesAreProtocolViolations) {
    struct Case {
        const char* hex;
        PacketKind packet;
        // True when the receiving endpoint is the server. HANDSHAKE_DONE and NEW_TOKEN in a 1-RTT
        // packet are accepted by a client and refused by a server.
        bool server;
        Error want;
    } cases[] = {
        {"02 05 00 02 00 0100", PacketKind::OneRtt, false, Error::ProtocolViolation},
        {"07 00", PacketKind::OneRtt, false, Error::ProtocolViolation},
        {"1f", PacketKind::OneRtt, false, Error::ProtocolViolation},
        {"1d 00 00", PacketKind::Handshake, false, Error::ProtocolViolation},
        {"1d 00 00", PacketKind::Initial, true, Error::ProtocolViolation},
        {"1d 00 00", PacketKind::ZeroRtt, true, Error::ProtocolViolation},
        {"1d 00 00", PacketKind::OneRtt, false, Error::Ok},
        {"1c 00 00 00", PacketKind::Handshake, false, Error::Ok},
        {"1c 00 00 00", PacketKind::ZeroRtt, true, Error::Ok},
        {"0a 00 01 61", PacketKind::Initial, true, Error::ProtocolViolation},
        {"0a 00 01 61", PacketKind::ZeroRtt, true, Error::Ok},
        {"02 00 00 00 00", PacketKind::ZeroRtt, true, Error::ProtocolViolation},
        {"06 00 01 61", PacketKind::ZeroRtt, true, Error::ProtocolViolation},
        {"07 01 61", PacketKind::ZeroRtt, true, Error::ProtocolViolation},
        {"1b 0001020304050607", PacketKind::ZeroRtt, true, Error::ProtocolViolation},
        {"1a 0001020304050607", PacketKind::ZeroRtt, true, Error::Ok},
        {"1e", PacketKind::ZeroRtt, true, Error::ProtocolViolation},
        {"1e", PacketKind::OneRtt, true, Error::ProtocolViolation}, // server receiving it
        {"1e", PacketKind::OneRtt, false, Error::Ok},
        {"07 01 61", PacketKind::OneRtt, true, Error::ProtocolViolation},
        {"07 01 61", PacketKind::OneRtt, false, Error::Ok},
        {"01", PacketKind::Handshake, false, Error::Ok},
        {"10 00", PacketKind::Handshake, false, Error::ProtocolViolation},
        {"18 01 00 01 aa 00000000000000000000000000000000", PacketKind::ZeroRtt, true, Error::Ok},
    };
    for (const Case& c : cases) {
        auto b = unhex(c.hex);
        uint64_t pos = 0;
        Frame f;
        EXPECT_EQ(frame_next(span(b), &pos, c.packet, c.server, &f), c.want) << c.hex;
        // The position moves only on success. Each accepted row holds exactly one frame, so pos
        // then equals the input length; after a refusal it is still 0.
        EXPECT_EQ(pos, c.want == Error::Ok ? b.size() : 0u) << c.hex;
    }
}

// Padding, ACK and CONNECTION_CLOSE are the exceptions that do not ask for an acknowledgement. The
// samples are passed unencoded, so the answer must not depend on a decode having run.
TEST(Frames, AckElicitingKinds) {
    for (const Named& c : round_trip_cases()) {
        const FrameKind k = c.frame.kind;
        const bool want =
            k != FrameKind::Padding && k != FrameKind::Ack && k != FrameKind::ConnectionClose;
        EXPECT_EQ(frame_is_ack_eliciting(c.frame), want) << c.name;
    }
}

TEST(FrameWriters, TransportForms) {
    ByteBuffer b;
    // The span points into a temporary string, which lives until the end of the full expression
    // and so outlasts the call. The writer picks type 0x0a: a Length field is present, but offset
    // 0 is left out.
    ASSERT_EQ(stream_frame_write(b, 4, 0, span(std::string("ab")), false), Error::Ok);
    EXPECT_EQ(hex(b), "0a04026162");
    // The writers append, so the buffer is emptied between checks to let the next comparison see
    // one frame alone.
    buffer_free(b);
    ASSERT_EQ(stream_frame_write(b, 4, 100, span(std::string("ab")), true), Error::Ok);
    // 0x0f adds the Offset and FIN bits. Offset 100 becomes 4064, since a one-byte varint ends at
    // 63.
    EXPECT_EQ(hex(b), "0f044064026162");
    buffer_free(b);
    ASSERT_EQ(stream_frame_write(b, 0, 0, ByteSpan(), true), Error::Ok);
    EXPECT_EQ(hex(b), "0b0000");
    buffer_free(b);
    ASSERT_EQ(crypto_frame_write(b, 0, span(std::string("x"))), Error::Ok);
    EXPECT_EQ(hex(b), "06000178");
    buffer_free(b);
    ASSERT_EQ(connection_close_write(b, false, 0x0a, span(std::string("ProtocolViolation"))),
              Error::Ok);
    // Error 0x0a, frame type 0 and a reason length of 0x11, the 17 characters of the text. Only
    // these four bytes are compared, not the text.
    EXPECT_EQ(hex(ByteSpan(b.data, 4)), "1c0a0011");
    buffer_free(b);
    ASSERT_EQ(connection_close_write(b, true, 0x100, ByteSpan()), Error::Ok);
    EXPECT_EQ(hex(b), "1d410000");
    buffer_free(b);
    ASSERT_EQ(probe_ping_write(b), Error::Ok);
    // The 38 hex digits are 19 zero bytes, which with the PING make 20.
    EXPECT_EQ(hex(b), "01" + std::string(38, '0'));
    buffer_free(b);
    ASSERT_EQ(handshake_done_write(b), Error::Ok);
    EXPECT_EQ(hex(b), "1e" + std::string(38, '0'));

    // Padding to the 20-byte minimum counts only the payload.
    ByteBuffer p;
    buffer_append(p, "HDR", 3);
    Frame md;
    // Only kind and value are set. The expected first byte is 0x10 all the same, so for this kind
    // the writer takes the type from kind and not from the type field.
    md.kind = FrameKind::MaxData;
    md.value = 5;
    ASSERT_EQ(frame_write(p, md), Error::Ok);
    ASSERT_EQ(frame_pad_to_minimum(p, 3), Error::Ok);
    EXPECT_EQ(p.len, 23u);
    EXPECT_EQ(hex(ByteSpan(p.data + 3, 3)), "100500");
    // A second call must add nothing, as the payload already has its 20 bytes after the 3 of the
    // header.
    ASSERT_EQ(frame_pad_to_minimum(p, 3), Error::Ok);
    EXPECT_EQ(p.len, 23u);
}

// Ranges are given as inclusive pairs of smallest and largest packet number, highest range first.
// The first becomes largest and first_range, and the others become gap and length pairs, so three
// ranges give a range_count of 2.
TEST(FrameWriters, AckFromRanges) {
    AckRange one[] = {{0, 0}};
    ByteBuffer b;
    ASSERT_EQ(ack_frame_write(b, one, 1), Error::Ok);
    EXPECT_EQ(hex(b), "0200000000");
    buffer_free(b);
    AckRange r[] = {{90, 100}, {50, 60}, {10, 10}};
    ASSERT_EQ(ack_frame_write(b, r, 3), Error::Ok);
    Frame f;
    ASSERT_EQ(frame_decode(b.span(), &f), Error::Ok);
    EXPECT_EQ(f.ack.largest, 100u);
    EXPECT_EQ(f.ack.delay, 0u);
    EXPECT_EQ(f.ack.range_count, 2u);
    EXPECT_EQ(f.ack.first_range, 10u);
    ByteSpan rr = f.ack.ranges;
    uint64_t gap, len;
    ASSERT_TRUE(ack_range_next(&rr, &gap, &len));
    // A gap is stored as one less than the number of missing packets. Between 60 and 90 the
    // packets 61 to 89 are missing, 29 of them, so 28 is written.
    EXPECT_EQ(gap, 90u - 60u - 2u);
    EXPECT_EQ(len, 10u);
    ASSERT_TRUE(ack_range_next(&rr, &gap, &len));
    EXPECT_EQ(gap, 50u - 10u - 2u);
    EXPECT_EQ(len, 0u);

    ByteBuffer e;
    AckRange adjacent[] = {{10, 20}, {5, 8}}; // 9 missing: gap 0 is fine
    EXPECT_EQ(ack_frame_write(e, adjacent, 2), Error::Ok);
    buffer_free(e);
    // The gap would be 10 - 9 - 2 = -1, which has no encoding; such ranges have to be merged
    // before the call.
    AckRange touching[] = {{10, 20}, {5, 9}}; // no missing packet between
    EXPECT_EQ(ack_frame_write(e, touching, 2), Error::Malformed);
    AckRange inverted[] = {{20, 10}};
    EXPECT_EQ(ack_frame_write(e, inverted, 1), Error::Malformed);
    // An ACK cannot be empty, because the largest packet number comes from the first range.
    EXPECT_EQ(ack_frame_write(e, r, 0), Error::Malformed);
    EXPECT_EQ(e.len, 0u);
}

TEST(FrameWriters, RefuseUnwritableFieldsWithoutWriting) {
    ByteBuffer b;
    // A byte already in the buffer shows that a refused write keeps earlier content; the final
    // check expects this byte and nothing else.
    buffer_push(b, 0xee);
    Frame f;
    f.kind = FrameKind::MaxData;
    f.value = kVarintMax + 1;
    EXPECT_EQ(frame_write(b, f), Error::TooLarge);
    // Resetting the frame keeps the fault of the previous check from causing the next refusal.
    f = Frame();
    f.kind = FrameKind::Stream;
    // 0x0a has the Length bit only. Dropping the offset silently would place the data at the wrong
    // position in the stream, so the writer refuses.
    f.type = 0x0a;
    f.offset = 5; // no Offset bit
    EXPECT_EQ(frame_write(b, f), Error::Malformed);
    f.type = 0x10;
    EXPECT_EQ(frame_write(b, f), Error::Malformed);
    f = Frame();
    f.kind = FrameKind::NewConnectionId;
    f.data = span(kCid);
    f.reset_token = ByteSpan(kToken16.data(), 15);
    EXPECT_EQ(frame_write(b, f), Error::Malformed);
    f = Frame();
    f.kind = FrameKind::PathChallenge;
    f.data = ByteSpan(kEight.data(), 7);
    EXPECT_EQ(frame_write(b, f), Error::Malformed);
    f = Frame();
    f.kind = FrameKind::Ack;
    f.ack.range_count = 4;
    f.ack.ranges = span(kRanges); // holds 3 pairs
    EXPECT_EQ(frame_write(b, f), Error::Malformed);
    f = Frame();
    f.kind = FrameKind::ResetStream;
    // The stream ID and error code fit and come first, so this case needs the writer to roll back
    // and not merely to check its first field.
    f.value = UINT64_MAX; // fails after the first fields were written
    EXPECT_EQ(frame_write(b, f), Error::TooLarge);
    EXPECT_EQ(hex(b), "ee");
}
