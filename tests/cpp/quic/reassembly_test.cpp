// Received packet numbers (duplicates, the 32-range limit and its floor) and
// CRYPTO reassembly (order, overlaps, the 64 KiB window, bytes never fed
// twice) and the CRYPTO send queue.
#include "quic/ack_ranges.h"
#include "quic/crypto_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;

namespace {

struct Sink {
    std::string got;
    Error fail_with = Error::Ok;
};

Error sink(void* ctx, ByteSpan in) {
    auto* s = static_cast<Sink*>(ctx);
    s->got.append(reinterpret_cast<const char*>(in.ptr), in.len);
    return s->fail_with;
}

Error add(CryptoRecvStream& s, Sink& k, uint64_t offset, const std::string& data) {
    return crypto_recv_add(s, offset, ByteSpan(data.data(), data.size()), sink, &k);
}

} // namespace

TEST(ReceivedPackets, DuplicatesAndAckRanges) {
    ReceivedPackets r;
    for (uint64_t pn : {0u, 1u, 2u, 5u, 7u, 6u})
        received_record(r, pn);
    EXPECT_TRUE(received_is_duplicate(r, 1));
    EXPECT_TRUE(received_is_duplicate(r, 6));
    EXPECT_FALSE(received_is_duplicate(r, 3));
    AckRange out[kRangeSetCapacity];
    ASSERT_EQ(received_ack_ranges(r, out), 2u);
    EXPECT_EQ(out[0].low, 5u); // highest first
    EXPECT_EQ(out[0].high, 7u);
    EXPECT_EQ(out[1].low, 0u);
    EXPECT_EQ(out[1].high, 2u);
}

TEST(ReceivedPackets, ThirtyThreeSeparateNumbersForgetTheLowest) {
    ReceivedPackets r;
    for (uint64_t i = 0; i < 33; i++)
        received_record(r, i * 2); // a gap between each pair
    AckRange out[kRangeSetCapacity];
    ASSERT_EQ(received_ack_ranges(r, out), 32u);
    EXPECT_EQ(out[0].high, 64u);
    EXPECT_EQ(out[31].low, 2u);               // packet 0 is forgotten...
    EXPECT_TRUE(received_is_duplicate(r, 0)); // ...but still a duplicate
    EXPECT_TRUE(received_is_duplicate(r, 1)); // below the floor
    EXPECT_FALSE(received_is_duplicate(r, 3));
    // Filling a gap merges two ranges and frees a slot; nothing is lost.
    received_record(r, 3);
    EXPECT_EQ(received_ack_ranges(r, out), 31u);
    EXPECT_EQ(out[30].low, 2u);
    EXPECT_EQ(out[30].high, 4u);
}

TEST(CryptoReassembly, InOrderOutOfOrderAndOverlaps) {
    struct Piece {
        uint64_t offset;
        const char* data;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
    } cases[] = {
        {"in order", {{0, "hello "}, {6, "world"}}},
        {"reversed", {{6, "world"}, {0, "hello "}}},
        {"out of order with overlaps", {{8, "rld"}, {3, "lo w"}, {0, "hel"}, {5, " wo"}}},
        {"repeats of consumed bytes",
         {{0, "hello"}, {0, "hel"}, {2, "llo wor"}, {0, "hello world"}}},
        {"one byte at a time backwards",
         {{10, "d"},
          {9, "l"},
          {8, "r"},
          {7, "o"},
          {6, "w"},
          {5, " "},
          {4, "o"},
          {3, "l"},
          {2, "l"},
          {1, "e"},
          {0, "h"}}},
    };
    for (const auto& c : cases) {
        CryptoRecvStream s;
        Sink k;
        for (const auto& p : c.pieces)
            ASSERT_EQ(add(s, k, p.offset, p.data), Error::Ok) << c.name;
        // Every byte handed over exactly once, in order.
        EXPECT_EQ(k.got, "hello world") << c.name;
        EXPECT_EQ(s.contiguous, 11u) << c.name;
        EXPECT_TRUE(!s.held || range_set_empty(*s.held)) << c.name;
        crypto_recv_free(s);
    }
}

// In-order CRYPTO data and a loss-free send keep no reassembly ring, held
// set or resend set: most connections never allocate them.
TEST(CryptoReassembly, InOrderDataNeedsNoStorage) {
    CryptoRecvStream r;
    Sink k;
    ASSERT_EQ(add(r, k, 0, "hello "), Error::Ok);
    ASSERT_EQ(add(r, k, 3, "lo world"), Error::Ok); // overlaps what was handed over
    EXPECT_EQ(k.got, "hello world");
    EXPECT_EQ(r.ring, nullptr);
    EXPECT_EQ(r.held, nullptr);
    ASSERT_EQ(add(r, k, 20, "x"), Error::Ok); // ahead: now both exist
    EXPECT_NE(r.ring, nullptr);
    ASSERT_NE(r.held, nullptr);
    EXPECT_EQ(r.held->count, 1u);
    crypto_recv_free(r);
    EXPECT_EQ(r.held, nullptr);

    CryptoSendStream s;
    ASSERT_EQ(crypto_send_append(s, ByteSpan("abc", 3)), Error::Ok);
    uint64_t off, len;
    ASSERT_TRUE(crypto_send_next(s, 1136, &off, &len));
    crypto_send_mark_sent(s, off, len);
    crypto_send_acked(s, off, len);
    EXPECT_EQ(s.resend, nullptr);
    crypto_send_free(s);
}

TEST(CryptoReassembly, DifferentBytesAtAHeldOffsetAreAViolation) {
    CryptoRecvStream s;
    Sink k;
    ASSERT_EQ(add(s, k, 5, "abc"), Error::Ok);
    EXPECT_EQ(add(s, k, 6, "Xc"), Error::ProtocolViolation);
    EXPECT_EQ(add(s, k, 0, "01234aX"), Error::ProtocolViolation); // overlaps while extending
    EXPECT_EQ(add(s, k, 0, "01234abcd"), Error::Ok);
    EXPECT_EQ(k.got, "01234abcd");
    crypto_recv_free(s);
}

TEST(CryptoReassembly, WindowAndRangeLimits) {
    CryptoRecvStream s;
    Sink k;
    std::string big(100, 'x');
    // RFC 9000 §7.5: data ending beyond contiguous + 65536 is refused.
    EXPECT_EQ(add(s, k, kCryptoReceiveWindow - 100, big), Error::Ok);
    EXPECT_EQ(add(s, k, kCryptoReceiveWindow - 99, big), Error::CryptoBufferExceeded);
    EXPECT_EQ(add(s, k, ~uint64_t(0) >> 3, "x"), Error::CryptoBufferExceeded);
    crypto_recv_free(s);

    // At most 32 separate held ranges.
    CryptoRecvStream t;
    for (uint64_t i = 0; i < kRangeSetCapacity; i++)
        ASSERT_EQ(add(t, k, 10 + i * 2, "x"), Error::Ok);
    EXPECT_EQ(add(t, k, 200, "x"), Error::CryptoBufferExceeded);
    EXPECT_EQ(add(t, k, 11, "x"), Error::Ok); // merges: still 31 ranges after it
    crypto_recv_free(t);
}

TEST(CryptoReassembly, TheRingWrapsAroundItsEnd) {
    CryptoRecvStream s;
    Sink k;
    std::string first(kCryptoReceiveWindow - 10, 'a');
    ASSERT_EQ(add(s, k, 0, first), Error::Ok);
    // Held data across the ring's end, delivered in two pieces.
    ASSERT_EQ(add(s, k, first.size() + 5, "0123456789klmno"), Error::Ok);
    ASSERT_EQ(add(s, k, first.size(), "vwxyz"), Error::Ok);
    EXPECT_EQ(k.got.substr(first.size()), "vwxyz0123456789klmno");
    crypto_recv_free(s);
}

TEST(CryptoReassembly, DeliveryErrorStopsTheFrame) {
    CryptoRecvStream s;
    Sink k;
    k.fail_with = Error::ProtocolViolation;
    ASSERT_EQ(add(s, k, 3, "def"), Error::Ok);
    EXPECT_EQ(add(s, k, 0, "abc"), Error::ProtocolViolation);
    EXPECT_EQ(k.got, "abc"); // the held bytes were not handed over after the failure
    crypto_recv_free(s);
}

TEST(CryptoSendQueue, NewBytesResendsAndRetry) {
    CryptoSendStream s;
    std::string hello(3000, 'h');
    ASSERT_EQ(crypto_send_append(s, ByteSpan(hello.data(), hello.size())), Error::Ok);
    uint64_t off, len;
    ASSERT_TRUE(crypto_send_next(s, 1136, &off, &len));
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(len, 1136u);
    crypto_send_mark_sent(s, off, len);
    ASSERT_TRUE(crypto_send_next(s, 1136, &off, &len));
    EXPECT_EQ(off, 1136u);
    crypto_send_mark_sent(s, off, len);
    // A lost range goes out before new bytes.
    crypto_send_requeue(s, 100, 50);
    ASSERT_TRUE(crypto_send_next(s, 1136, &off, &len));
    EXPECT_EQ(off, 100u);
    EXPECT_EQ(len, 50u);
    crypto_send_mark_sent(s, off, len);
    ASSERT_TRUE(crypto_send_next(s, 1136, &off, &len));
    EXPECT_EQ(off, 2272u);
    EXPECT_EQ(len, 728u);
    crypto_send_mark_sent(s, off, len);
    EXPECT_FALSE(crypto_send_pending(s));
    // More separate lost ranges than the set holds: everything from the
    // lowest of the overflow on is sent again.
    for (uint64_t i = 0; i < kRangeSetCapacity + 1; i++)
        crypto_send_requeue(s, i * 10, 1);
    ASSERT_TRUE(crypto_send_next(s, 1136, &off, &len));
    EXPECT_EQ(off, 0u);
    crypto_send_requeue_all(s);
    ASSERT_TRUE(crypto_send_next(s, 5000, &off, &len));
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(len, 3000u);
    crypto_send_free(s);
}
