// HTTP/3 frame codec: the incremental header reader and every payload
// decoder, whole, byte at a time and cut at every length; the writers'
// exact bytes.
#include "common/varint.h"
#include "http3/frames.h"
#include "http3/settings.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;

namespace {

std::vector<uint8_t> bytes(const std::string& hex) {
    return velk_test::unhex(hex);
}

// The span points into `v` without copying, so the vector must stay alive and unchanged while the
// span is in use.
ByteSpan span(const std::vector<uint8_t>& v) {
    return ByteSpan(v.data(), v.size());
}

std::string hex(const ByteBuffer& b) {
    return velk_test::hex(b);
}

struct Header {
    uint64_t type, length;
};

// Feeds `in` to a fresh reader in pieces of `step` bytes; returns the
// headers completed and checks that nothing after a header is taken.
std::vector<Header> feed_headers(const std::vector<uint8_t>& in, size_t step) {
    // One reader serves the whole input, so a varint or header split between two pieces is
    // finished from what it kept from earlier calls.
    H3FrameHeaderReader r;
    std::vector<Header> out;
    size_t pos = 0;
    while (pos < in.size()) {
        const size_t n = std::min(step, in.size() - pos);
        size_t off = 0;
        // A piece can hold several headers, and a call stops after completing one. The rest of the
        // piece is therefore offered again until all of it is taken.
        while (off < n) {
            bool done = false;
            uint64_t t = 0, l = 0;
            const size_t used =
                h3_frame_header_feed(r, ByteSpan(in.data() + pos + off, n - off), &done, &t, &l);
            // Progress on each call is what ends this loop, since `off` moves only by `used`.
            EXPECT_GT(used, 0u);
            off += used;
            // `t` and `l` are new variables on each call. When a header spans several calls, the
            // reader itself has to keep the type and hand out both numbers together with `done`.
            if (done) out.push_back(Header{t, l});
        }
        pos += n;
    }
    // The inputs given here end exactly after a header, so the reader must not be left holding a
    // half-read one.
    EXPECT_FALSE(h3_frame_header_partial(r));
    return out;
}

} // namespace

TEST(H3Frames, HeaderReaderTakesHeadersInAnyPieces) {
    // Types and lengths in each varint size, back to back (headers only).
    const std::vector<uint8_t> in = bytes("00 00"               // DATA, 0
                                          "01 7fff"             // HEADERS, 16383
                                          "4021 bfffffff"       // type 0x21, 2^30 - 1
                                          "c000000000000004 3f" // SETTINGS in 8 bytes, 63
                                          "ffffffffffffffff c000000000000001"); // max type, 1
    const std::vector<Header> want = {
        {0, 0}, {1, 16383}, {0x21, (1ull << 30) - 1}, {4, 63}, {(1ull << 62) - 1, 1}};
    // The input is 36 bytes. Step 36 passes all five headers in one piece, while the small steps
    // cut inside varints. With step 5, the first piece holds exactly two headers (2 + 3 bytes) and
    // the second ends inside the third header's length.
    for (size_t step : {in.size(), size_t(1), size_t(2), size_t(3), size_t(5)}) {
        SCOPED_TRACE(step);
        const std::vector<Header> got = feed_headers(in, step);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(got[i].type, want[i].type);
            EXPECT_EQ(got[i].length, want[i].length);
        }
    }
}

TEST(H3Frames, HeaderReaderStopsAtThePayload) {
    // A header followed by payload bytes: only the header is taken.
    const std::vector<uint8_t> in = bytes("4001 02 aabb");
    H3FrameHeaderReader r;
    bool done = false;
    uint64_t t = 0, l = 0;
    // 4001 is type 1 in a two-byte varint and 02 is the length, so 3 bytes are taken and aabb
    // stays with the caller.
    EXPECT_EQ(h3_frame_header_feed(r, span(in), &done, &t, &l), 3u);
    EXPECT_TRUE(done);
    EXPECT_EQ(t, 1u);
    EXPECT_EQ(l, 2u);
}

// Cuts a 10-byte header at each length from 0 to 9. The incremental reader must take the part and
// wait, while the one-shot parser, which keeps nothing between calls, reports Truncated for the
// same bytes.
TEST(H3Frames, EveryTruncatedHeaderWaits) {
    const std::vector<uint8_t> whole = bytes("4021 c000000000000010");
    for (size_t cut = 0; cut < whole.size(); cut++) {
        SCOPED_TRACE(cut);
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + long(cut));
        H3FrameHeaderReader r;
        // Starts as true so that the check below proves the reader clears it when the header is
        // incomplete.
        bool done = true;
        uint64_t t = 0, l = 0;
        EXPECT_EQ(h3_frame_header_feed(r, span(part), &done, &t, &l), cut);
        EXPECT_FALSE(done);
        // With a cut of 0 nothing was fed, so the reader is still between headers and not partial.
        EXPECT_EQ(h3_frame_header_partial(r), cut > 0);
        size_t used = 0;
        EXPECT_EQ(h3_frame_header_parse(span(part), &t, &l, &used), Error::Truncated);
        // The rest completes it.
        const std::vector<uint8_t> rest(whole.begin() + long(cut), whole.end());
        // The count covers only this call's bytes, not those taken from the first part.
        EXPECT_EQ(h3_frame_header_feed(r, span(rest), &done, &t, &l), rest.size());
        EXPECT_TRUE(done);
        EXPECT_EQ(t, 0x21u);
        EXPECT_EQ(l, 16u);
    }
    size_t used = 0;
    uint64_t t = 0, l = 0;
    ASSERT_EQ(h3_frame_header_parse(span(whole), &t, &l, &used), Error::Ok);
    EXPECT_EQ(used, whole.size());
}

TEST(H3Frames, VarintReaderInPieces) {
    // One value for each encoded size: the top two bits of the first byte (00, 01, 10, 11) give 1,
    // 2, 4 or 8 bytes.
    for (const char* h : {"25", "7bbd", "9d7f3e7d", "c2197c5eff14e88c"}) {
        SCOPED_TRACE(h);
        const std::vector<uint8_t> v = bytes(h);
        uint64_t want = 0, pos = 0;
        // The expected value comes from the one-shot varint reader, so the two readers are checked
        // against each other.
        ASSERT_TRUE(varint_read(span(v), &pos, &want));
        H3VarintReader r;
        bool done = false;
        uint64_t got = 0;
        for (size_t i = 0; i < v.size(); i++) {
            // Checked before each byte is fed, so finishing ahead of the last byte fails the test.
            EXPECT_FALSE(done);
            EXPECT_EQ(h3_varint_feed(r, ByteSpan(&v[i], 1), &done, &got), 1u);
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(got, want);
    }
}

TEST(H3Frames, SingleVarintPayloads) {
    struct Case {
        const char* hex;
        Error want;
        uint64_t value;
    };
    // The payload must be exactly one varint: ending inside it is Truncated, and bytes after it
    // are TooLong. Encodings longer than needed are accepted, so 4004 reads as 4.
    const Case cases[] = {
        {"00", Error::Ok, 0},
        {"4004", Error::Ok, 4},
        {"c000000000000008", Error::Ok, 8},
        {"", Error::Truncated, 0},
        {"40", Error::Truncated, 0},
        {"c0000000000000", Error::Truncated, 0},
        {"0000", Error::TooLong, 0},
        {"400400", Error::TooLong, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        // Starts at a value no case expects, so a parser that returned Ok without storing a result
        // would be noticed.
        uint64_t v = 99;
        const std::vector<uint8_t> p = bytes(c.hex);
        EXPECT_EQ(h3_parse_varint_payload(span(p), &v), c.want);
        if (c.want == Error::Ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    // Every truncation of an 8-byte varint payload is malformed.
    const std::vector<uint8_t> whole = bytes("c000000000001234");
    for (size_t cut = 0; cut < whole.size(); cut++) {
        uint64_t v = 0;
        EXPECT_EQ(h3_parse_varint_payload(ByteSpan(whole.data(), cut), &v), Error::Truncated);
    }
    // A varint takes at most 8 bytes, so a declared length of 9 can be refused from the length
    // alone, without the payload.
    EXPECT_EQ(h3_check_varint_payload_length(8), Error::Ok);
    EXPECT_EQ(h3_check_varint_payload_length(9), Error::TooLong);
}

TEST(H3Frames, SettingsPayloads) {
    struct Case {
        const char* what;
        const char* hex;
        Error want;
        size_t count;
    };
    // Identifiers are compared by value, not by their bytes: 4006 is 6 in two bytes and so repeats
    // 06. An unknown identifier such as 21 is accepted and counted, but 2 to 5 are refused
    // whatever their value.
    const Case cases[] = {
        {"empty", "", Error::Ok, 0},
        {"known and unknown", "01 5000 07 10 06 80010000 21 00", Error::Ok, 4},
        {"value cut off", "01", Error::Malformed, 0},
        {"value varint cut", "01 50", Error::Malformed, 0},
        {"identifier varint cut", "01 00 40", Error::Malformed, 0},
        {"repeated identifier", "21 00 06 01 21 05", Error::Malformed, 0},
        {"repeated in a longer encoding", "06 01 4006 01", Error::Malformed, 0},
        {"HTTP/2 ENABLE_PUSH", "02 00", Error::Malformed, 0},
        {"HTTP/2 MAX_CONCURRENT_STREAMS", "03 64", Error::Malformed, 0},
        {"HTTP/2 INITIAL_WINDOW_SIZE", "04 00", Error::Malformed, 0},
        {"HTTP/2 MAX_FRAME_SIZE", "05 00", Error::Malformed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SettingPair pairs[kH3MaxSettings];
        size_t n = 99;
        const std::vector<uint8_t> p = bytes(c.hex);
        EXPECT_EQ(h3_parse_settings(span(p), pairs, &n), c.want);
        if (c.want == Error::Ok) {
            EXPECT_EQ(n, c.count);
        }
    }
    // 128 identifiers are accepted, 129 are not.
    std::vector<uint8_t> many;
    // Each pair takes 3 bytes: 40 and the next byte form a two-byte identifier from 0x10 to 0x90,
    // and the mask keeps the value to one byte. Starting at 0x10 avoids the refused identifiers 2
    // to 5, and none repeats, so only the number of pairs can cause an error.
    for (uint8_t i = 0; i < 129; i++) {
        many.push_back(0x40);
        many.push_back(uint8_t(0x10 + i));
        many.push_back(i & 0x3f);
    }
    SettingPair pairs[kH3MaxSettings];
    size_t n = 0;
    EXPECT_EQ(h3_parse_settings(ByteSpan(many.data(), 128 * 3), pairs, &n), Error::Ok);
    EXPECT_EQ(n, 128u);
    EXPECT_EQ(pairs[127].id, 0x10u + 127);
    EXPECT_EQ(h3_parse_settings(span(many), pairs, &n), Error::Malformed);
}

TEST(H3Frames, EveryTruncatedSettingsPayloadIsMalformedOrShorter) {
    const std::vector<uint8_t> whole = bytes("01 5000 07 10 06 80010000 4021 c000000000000001");
    // Offsets where a pair ends, with the index giving the number of complete pairs. The pairs
    // take 3, 2, 5 and 10 bytes, so a cut at 5 is a valid payload of two settings, while a cut at
    // 4 splits the second pair.
    const size_t boundaries[] = {0, 3, 5, 10, 20};
    for (size_t cut = 0; cut <= whole.size(); cut++) {
        SCOPED_TRACE(cut);
        SettingPair pairs[kH3MaxSettings];
        size_t n = 0;
        const Error e = h3_parse_settings(ByteSpan(whole.data(), cut), pairs, &n);
        size_t complete = 0;
        bool at_boundary = false;
        for (size_t i = 0; i < 5; i++) {
            if (boundaries[i] == cut) at_boundary = true, complete = i;
        }
        if (at_boundary) {
            EXPECT_EQ(e, Error::Ok);
            EXPECT_EQ(n, complete);
        } else {
            EXPECT_EQ(e, Error::Malformed);
        }
    }
}

TEST(H3Frames, PeerSettingsAreRecorded) {
    H3PeerSettings peer;
    EXPECT_EQ(peer.max_field_section_size, UINT64_MAX);
    const std::vector<uint8_t> bad = bytes("06 10 06 10");
    EXPECT_EQ(h3_apply_peer_settings(peer, span(bad)), Error::Malformed);
    // A refused payload does not mark the settings as received, and the same object then accepts a
    // good one.
    EXPECT_FALSE(peer.received);
    const std::vector<uint8_t> p = bytes("4021 05 06 4400 01 00");
    ASSERT_EQ(h3_apply_peer_settings(peer, span(p)), Error::Ok);
    EXPECT_TRUE(peer.received);
    EXPECT_EQ(peer.max_field_section_size, 0x400u);
    // The flag tells an announced 0 from a setting that was not sent: identifier 1 arrives here
    // with value 0, and identifier 7 does not arrive at all.
    EXPECT_TRUE(peer.has_qpack_max_table_capacity);
    EXPECT_EQ(peer.qpack_max_table_capacity, 0u);
    EXPECT_FALSE(peer.has_qpack_blocked_streams);
    // The pairs are kept in wire order, including the unknown identifier 0x21.
    ASSERT_EQ(peer.count, 3u);
    EXPECT_EQ(peer.pairs[0].id, 0x21u);
    EXPECT_EQ(peer.pairs[0].value, 5u);
}

// `prefix` is what has arrived and `length` is the payload length the frame declares. If the
// declared length cannot hold the varint, the result is Truncated; if it can but bytes are still
// to come, it is Blocked. For example, c0 calls for 8 bytes, so length 5 can never be enough,
// while length 9 only has to wait.
TEST(H3Frames, PushPromiseIdNeedsItsVarintOnly) {
    struct Case {
        const char* prefix;
        uint64_t length;
        Error want;
        uint64_t id;
    };
    const Case cases[] = {
        {"", 0, Error::Truncated, 0},
        {"", 10, Error::Blocked, 0},
        {"07", 1, Error::Ok, 7},
        {"07", 100, Error::Ok, 7},
        {"40", 1, Error::Truncated, 0},
        {"40", 2, Error::Blocked, 0},
        {"4007", 2, Error::Ok, 7},
        {"c0000000", 5, Error::Truncated, 0},
        {"c0000000", 9, Error::Blocked, 0},
        {"c000000000000009", 9, Error::Ok, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        uint64_t id = 99;
        const std::vector<uint8_t> p = bytes(c.prefix);
        EXPECT_EQ(h3_parse_push_promise_id(span(p), c.length, &id), c.want);
        if (c.want == Error::Ok) {
            EXPECT_EQ(id, c.id);
        }
    }
}

TEST(H3Frames, WritersProduceTheWireForm) {
    ByteBuffer b;
    ASSERT_EQ(h3_write_control_preamble(b, H3LocalSettings{}), Error::Ok);
    // Stream type 0, SETTINGS (type 4, 10 bytes): (1, 4096), (7, 16), (6, 65536).
    EXPECT_EQ(hex(b), "00040a015000071006"
                      "80010000");
    b.len = 0;
    const std::vector<uint8_t> payload = bytes("aabbcc");
    ASSERT_EQ(h3_write_frame(b, kH3FrameHeaders, span(payload)), Error::Ok);
    // 16384 is the first value too large for a two-byte varint, so the length is written as
    // 80004000.
    ASSERT_EQ(h3_write_frame_header(b, kH3FrameData, 16384), Error::Ok);
    // 64 is the first value that needs two bytes, so the payload is 4040 and the frame length must
    // be 2.
    ASSERT_EQ(h3_write_varint_frame(b, kH3FrameGoaway, 64), Error::Ok);
    ASSERT_EQ(h3_write_varint_frame(b, kH3FrameMaxPushId, 3), Error::Ok);
    // The frame length covers the push ID as well as the section: 2 bytes for 412c plus 3 make 5.
    ASSERT_EQ(h3_write_push_promise(b, 300, span(payload)), Error::Ok);
    EXPECT_EQ(hex(b), "0103aabbcc"
                      "0080004000"
                      "07024040"
                      "0d0103"
                      "0505412caabbcc");
    const size_t mark = b.len;
    // 2^62 is one more than a varint can hold. The length check below shows that a refused write
    // leaves no partial frame in the buffer, not even the type.
    EXPECT_EQ(h3_write_varint_frame(b, kH3FrameGoaway, 1ull << 62), Error::TooLarge);
    EXPECT_EQ(h3_write_frame_header(b, 1ull << 62, 0), Error::TooLarge);
    const SettingPair huge{1ull << 62, 0};
    EXPECT_EQ(h3_write_settings(b, &huge, 1), Error::TooLarge);
    EXPECT_EQ(b.len, mark);
}

TEST(H3Frames, ReservedAndHttp2OnlyCodes) {
    for (uint64_t t : {0x2u, 0x6u, 0x8u, 0x9u})
        EXPECT_TRUE(h3_is_http2_only_frame(t));
    for (uint64_t t : {0x0u, 0x1u, 0x3u, 0x4u, 0x5u, 0x7u, 0xdu, 0x21u})
        EXPECT_FALSE(h3_is_http2_only_frame(t));
    // Reserved codes have the form 0x21 + 0x1f * N; these are N = 0, 1 and 1000.
    for (uint64_t v : {0x21ull, 0x40ull, 0x21ull + 0x1f * 1000ull})
        EXPECT_TRUE(h3_is_reserved_code(v));
    // 0x0 and 0x20 lie below the first reserved code, while 0x22 and 0x41 are each one past a
    // reserved code.
    for (uint64_t v : {0x0ull, 0x20ull, 0x22ull, 0x41ull})
        EXPECT_FALSE(h3_is_reserved_code(v));
    for (uint64_t id = 0; id < 8; id++)
        EXPECT_EQ(h3_is_http2_only_setting(id), id >= 2 && id <= 5);
}
