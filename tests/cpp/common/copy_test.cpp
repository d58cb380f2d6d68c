// copy_short moves every length exactly: no byte before or after the run
// is touched, whatever the length class (overlapping moves of 2, 4, 8 and
// 16 bytes, or the library copy above 32).
#include "common/copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(CopyShort, EveryLengthExact) {
    std::vector<uint8_t> src(80);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = uint8_t(i * 7 + 1);
    for (size_t n = 0; n <= 70; n++)
        for (size_t at : {0u, 1u, 7u}) {
            std::vector<uint8_t> dst(96, 0xEE);
            velk::copy_short(dst.data() + 8 + at, src.data() + at, n);
            for (size_t i = 0; i < dst.size(); i++) {
                bool inside = i >= 8 + at && i < 8 + at + n;
                EXPECT_EQ(dst[i], inside ? src[i - 8] : 0xEE)
                    << "n=" << n << " at=" << at << " i=" << i;
            }
        }
}

// Every length up to 40, equal runs and a difference at each position (the
// word steps must cover every byte, overlapping or not).
TEST(EqualShort, EveryLengthAndEveryDifference) {
    uint8_t a[40], b[40];
    for (size_t i = 0; i < sizeof a; i++)
        a[i] = b[i] = uint8_t(0x41 + i);
    for (size_t n = 0; n <= sizeof a; n++) {
        EXPECT_TRUE(velk::equal_short(a, b, n)) << "n=" << n;
        for (size_t at = 0; at < n; at++) {
            b[at] ^= 0x20;
            EXPECT_FALSE(velk::equal_short(a, b, n)) << "n=" << n << " at=" << at;
            b[at] ^= 0x20;
        }
    }
}
