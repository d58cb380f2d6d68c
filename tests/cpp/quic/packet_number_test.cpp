#include "quic/packet_number.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk_test;

// RFC 9000 Appendix A.2 and the thresholds of the send rule.
TEST(PacketNumber, LengthOnSendAndPut) {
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
        uint64_t expected = packet_number_expected(c.has_largest, c.largest);
        EXPECT_EQ(packet_number_decode(expected, c.truncated, c.len), c.expect)
            << std::hex << c.largest << " " << c.truncated;
    }
    // Never adjusted up to 2^62 or beyond.
    const uint64_t top = (uint64_t(1) << 62) - 1;
    EXPECT_EQ(packet_number_decode(top, 0x00, 1), top & ~uint64_t(0xff));
}
