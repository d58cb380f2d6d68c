/*
 * Exercises the growable byte buffer through its free functions and its open len, data and cap.
 * Bytes enter at the end by append, push or padded append and leave from the front by consume. A
 * refused size must return false and leave the length as it was.
 */
#include "common/buffer.h"
#include "common/error.h"

#include <gtest/gtest.h>

using namespace velk;

TEST(ByteBuffer, AppendConsumeAndGrow) {
    ByteBuffer b;
    std::string big(10000, 'x');
    ASSERT_TRUE(buffer_append(b, "abc", 3));
    ASSERT_TRUE(buffer_append(b, big.data(), big.size()));
    EXPECT_EQ(b.len, 10003u);
    buffer_consume(b, 2);
    EXPECT_EQ(b.len, 10001u);
    EXPECT_EQ(b.data[0], 'c');
    // Asking for more than the 10001 bytes held empties the buffer; len must not wrap below zero.
    buffer_consume(b, 20000);
    EXPECT_EQ(b.len, 0u);
    EXPECT_GE(b.cap, 10003u);
}

TEST(ByteBuffer, ReserveRejectsOverflow) {
    ByteBuffer b;
    ASSERT_TRUE(buffer_push(b, 1));
    EXPECT_FALSE(buffer_reserve(b, SIZE_MAX));
    EXPECT_EQ(b.len, 1u);
}

TEST(ByteBuffer, AppendPaddedKeepsZeroedBytesBehind) {
    // Each append leaves `pad` zero bytes allocated past len, also where the
    // previous append's pad held data, across growth, and after an empty append.
    ByteBuffer b;
    std::string chunk(1000, 'y');
    for (int i = 0; i < 5; i++) {
        // The lengths run 7, 107, 207, 307, 407, which add up to the 1035 checked below.
        ASSERT_TRUE(buffer_append_padded(b, ByteSpan(chunk.data(), 7 + 100 * size_t(i)), 32));
        ASSERT_GE(b.cap, b.len + 32);
        for (size_t k = 0; k < 32; k++)
            ASSERT_EQ(b.data[b.len + k], 0) << k;
        EXPECT_EQ(b.data[b.len - 1], 'y');
    }
    EXPECT_EQ(b.len, 7u * 5 + 1000);
    b.len -= 10; // bytes that were contents become the pad region
    ASSERT_TRUE(buffer_append_padded(b, ByteSpan(), 32));
    for (size_t k = 0; k < 32; k++)
        ASSERT_EQ(b.data[b.len + k], 0) << k;
    // The span claims far more than chunk's 1000 bytes, so the size must be refused before any
    // byte is read.
    EXPECT_FALSE(buffer_append_padded(b, ByteSpan(chunk.data(), SIZE_MAX), 32));
    EXPECT_EQ(b.len, 7u * 5 + 990);
}

TEST(ErrorKinds, NamesAreFixed) {
    EXPECT_STREQ(kind_name(Error::InvalidChunk), "InvalidChunk");
    EXPECT_STREQ(kind_name(Error::EnhanceYourCalm), "EnhanceYourCalm");
    EXPECT_STREQ(kind_name(Error::Ok), "Ok");
}
