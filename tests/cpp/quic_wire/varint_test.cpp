/*
 * Checks the QUIC variable-length integer and packet number codecs against fixed vectors and
 * length boundaries. The varint tests run hex text through `unhex` to read it, and compare written
 * buffers through `hex`. They also pin what failure leaves behind: a refused write adds no bytes,
 * and a truncated read moves neither position nor value. The packet number tests cover choosing a
 * length, writing the low bytes, and rebuilding the full number from the expected one.
 */
#include "quic/packet_number.h"
#include "quic/varint.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk_test;

// RFC 9000 Appendix A.1 examples, plus the boundaries of each length.
TEST(Varint, DecodesRfcExamples) {
    struct Case {
        const char* hex;
        uint64_t value;
    } cases[] = {
        {"c2197c5eff14e88c", 151288809941952652ull},
        {"9d7f3e7d", 494878333},
        {"7bbd", 15293},
        {"25", 37},
        {"4025", 37}, // a longer form than needed is read
        {"3f", 63},
        {"4040", 64},
        {"7fff", 16383},
        {"80004000", 16384},
        {"bfffffff", 1073741823},
        {"c000000040000000", 1073741824},
        {"ffffffffffffffff", kVarintMax},
    };
    for (const Case& c : cases) {
        auto b = unhex(c.hex);
        uint64_t pos = 0, v = 0;
        ASSERT_TRUE(varint_read(span(b), &pos, &v)) << c.hex;
        EXPECT_EQ(v, c.value) << c.hex;
        // The read must advance by the whole encoding, so "4025" moves the position by 2 although
        // 37 would fit in one byte.
        EXPECT_EQ(pos, b.size()) << c.hex;
    }
}

TEST(Varint, WritesShortestForm) {
    struct Case {
        uint64_t value;
        const char* hex;
    } cases[] = {
        {0, "00"},
        {37, "25"},
        {63, "3f"},
        {64, "4040"},
        {15293, "7bbd"},
        {16383, "7fff"},
        {16384, "80004000"},
        {494878333, "9d7f3e7d"},
        {1073741823, "bfffffff"},
        {1073741824, "c000000040000000"},
        {151288809941952652ull, "c2197c5eff14e88c"},
        {kVarintMax, "ffffffffffffffff"},
    };
    for (const Case& c : cases) {
        // A fresh buffer for each case makes `b.len` the size of one encoding, which `varint_size`
        // must predict.
        ByteBuffer b;
        ASSERT_EQ(varint_write(b, c.value), Error::Ok);
        EXPECT_EQ(hex(b), c.hex);
        EXPECT_EQ(varint_size(c.value), b.len);
    }
}

TEST(Varint, RefusesValuesAbove62Bits) {
    ByteBuffer b;
    EXPECT_EQ(varint_write(b, kVarintMax + 1), Error::TooLarge);
    EXPECT_EQ(varint_write(b, UINT64_MAX), Error::TooLarge);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(varint_size(kVarintMax + 1), 0u);
    // An oversized type is refused before anything is appended, even with an empty payload.
    EXPECT_EQ(varint_write_prefixed(b, kVarintMax + 1, ByteSpan()), Error::TooLarge);
    EXPECT_EQ(b.len, 0u);
}

TEST(Varint, TruncationAtEveryLengthIsReported) {
    for (const char* h : {"4025", "9d7f3e7d", "c2197c5eff14e88c"}) {
        auto b = unhex(h);
        for (size_t n = 0; n < b.size(); n++) {
            // The nonzero start value shows that a failed read leaves `v` alone; n = 0 covers
            // empty input.
            uint64_t pos = 0, v = 12345;
            EXPECT_FALSE(varint_read(ByteSpan(b.data(), n), &pos, &v)) << h << " cut at " << n;
            EXPECT_EQ(pos, 0u);
            EXPECT_EQ(v, 12345u);
        }
    }
    // Reading at an offset respects the end too.
    auto b = unhex("01 40");
    // The byte 0x40 at offset 1 announces two bytes, but only one remains.
    uint64_t pos = 1, v;
    EXPECT_FALSE(varint_read(span(b), &pos, &v));
}

TEST(Varint, PrefixedWriterEmitsTypeLengthAndBytes) {
    ByteBuffer b;
    std::string payload(70, 'x');
    ASSERT_EQ(varint_write_prefixed(b, 0x07, span(payload)), Error::Ok);
    ASSERT_EQ(b.len, 1 + 2 + 70u);
    // 70 exceeds 63, so the length takes two bytes: 0x4000 | 70 = 0x4046, after the one-byte type
    // 07.
    EXPECT_EQ(hex(ByteSpan(b.data, 3)), "074046");
}

// RFC 9000 Appendix A.2 and the thresholds of the send rule.
TEST(PacketNumber, LengthOnSend) {
    // The distance from the largest acknowledged number decides the length: 0x734f here fits two
    // bytes because it is below 0x8000, while 0x1004b on the next line needs three.
    EXPECT_EQ(packet_number_length(0xac5c02, true, 0xabe8b3), 2u);
    EXPECT_EQ(packet_number_length(0xace8fe, true, 0xabe8b3), 3u);
    EXPECT_EQ(packet_number_length(0, false, 0), 1u);
    EXPECT_EQ(packet_number_length(126, false, 0), 1u);
    EXPECT_EQ(packet_number_length(127, false, 0), 2u); // distance 128
    EXPECT_EQ(packet_number_length(0x8000 + 9, true, 10), 2u);
    EXPECT_EQ(packet_number_length(0x8000 + 10, true, 10), 3u);
    EXPECT_EQ(packet_number_length(0x800000 + 10, true, 10), 4u);
    uint8_t out[4];
    packet_number_put(out, 0xac5c02, 2);
    EXPECT_EQ(hex(ByteSpan(out, 2)), "5c02");
    packet_number_put(out, 0x12345678, 4);
    EXPECT_EQ(hex(ByteSpan(out, 4)), "12345678");
}

// RFC 9000 Appendix A.3 and the window edges.
TEST(PacketNumber, DecodeOnReceive) {
    struct Case {
        uint64_t largest;
        bool has_largest;
        uint64_t truncated;
        unsigned len;
        uint64_t expect;
    } cases[] = {
        {0xa82f30ea, true, 0x9b32, 2, 0xa82f9b32},
        {0xff, true, 0x00, 1, 0x100},
        {0, false, 0, 1, 0},
        {0, false, 0xff, 1, 0xff},
        {0x100, true, 0xff, 1, 0xff},  // slightly older packet
        {0x17f, true, 0x00, 1, 0x200}, // just ahead, wraps up
        {0x17f, true, 0x80, 1, 0x180}, // at expected
        {0x1ff, true, 0x7f, 1, 0x27f}, // inside the window
        {0x1ff, true, 0x80, 1, 0x280}, // top of the window (expected + hwin)
        {0x1ff, true, 0x81, 1, 0x181}, // just past it: the older candidate
        {0xfffe, true, 0x0000, 2, 0x10000},
        {0x12345678, true, 0x12345679, 4, 0x12345679},
    };
    for (const Case& c : cases) {
        // The expected number is one past the largest received. For 0x1ff it is 0x200: truncated
        // 0x80 gives 0x280, exactly 128 ahead, and stays, while 0x81 gives 0x281 and drops by 256
        // to 0x181.
        uint64_t expected = packet_number_expected(c.has_largest, c.largest);
        EXPECT_EQ(packet_number_decode(expected, c.truncated, c.len), c.expect)
            << std::hex << c.largest << " " << c.truncated;
    }
    // Never adjusted up to 2^62 or beyond.
    const uint64_t top = (uint64_t(1) << 62) - 1;
    // The candidate lies 255 below the expected number, so the window rule alone would add 256 and
    // reach 2^62, beyond the packet number range.
    EXPECT_EQ(packet_number_decode(top, 0x00, 1), top & ~uint64_t(0xff));
}
