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

TEST(ErrorKinds, NamesAreFixed) {
    EXPECT_STREQ(kind_name(Error::InvalidChunk), "InvalidChunk");
    EXPECT_STREQ(kind_name(Error::EnhanceYourCalm), "EnhanceYourCalm");
    EXPECT_STREQ(kind_name(Error::Ok), "Ok");
}
