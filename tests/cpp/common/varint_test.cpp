/*
 * Runs the QUIC variable-length integer code both ways against fixed hex. The top two bits of the
 * first byte select 1, 2, 4 or 8 bytes, and the values sit on both sides of the steps at 63, 16383
 * and 1073741823. The reader takes a span and a position held by the caller, while the writer
 * appends to a ByteBuffer; the failure tests check that neither moves when a call is refused.
 */
#include "common/varint.h"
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
        // A fresh buffer per case makes b.len the size of this one encoding, which varint_size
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
    // Zero means "cannot be encoded", since a real encoding takes at least one byte.
    EXPECT_EQ(varint_size(kVarintMax + 1), 0u);
    EXPECT_EQ(varint_write_prefixed(b, kVarintMax + 1, ByteSpan()), Error::TooLarge);
    EXPECT_EQ(b.len, 0u);
}

TEST(Varint, TruncationAtEveryLengthIsReported) {
    for (const char* h : {"4025", "9d7f3e7d", "c2197c5eff14e88c"}) {
        auto b = unhex(h);
        for (size_t n = 0; n < b.size(); n++) {
            // The odd starting value shows that a failed read leaves v alone.
            uint64_t pos = 0, v = 12345;
            EXPECT_FALSE(varint_read(ByteSpan(b.data(), n), &pos, &v)) << h << " cut at " << n;
            EXPECT_EQ(pos, 0u);
            EXPECT_EQ(v, 12345u);
        }
    }
    // Reading at an offset respects the end too.
    auto b = unhex("01 40");
    // 0x40 announces two bytes but only one remains after position 1.
    uint64_t pos = 1, v;
    EXPECT_FALSE(varint_read(span(b), &pos, &v));
}

TEST(Varint, PrefixedWriterEmitsTypeLengthAndBytes) {
    ByteBuffer b;
    // 70 is past the one-byte limit of 63, so the length becomes 0x4000 | 0x46, written as 40 46
    // after the type byte 07.
    std::string payload(70, 'x');
    ASSERT_EQ(varint_write_prefixed(b, 0x07, span(payload)), Error::Ok);
    ASSERT_EQ(b.len, 1 + 2 + 70u);
    EXPECT_EQ(hex(ByteSpan(b.data, 3)), "074046");
}
