// Prefix integers and the Huffman code (common/), as HPACK and QPACK use them.
#include "common/huffman.h"
#include "common/huffman_code.h"
#include "common/prefix_int.h"
#include "hpack_test_util.h"

#include <gtest/gtest.h>

#include <random>

using namespace velk;
using namespace hpack_test;

TEST(PrefixInt, RoundTripsAtEveryPrefixAndBoundary) {
    const uint64_t values[] = {0,
                               1,
                               30,
                               31,
                               32,
                               126,
                               127,
                               128,
                               254,
                               255,
                               256,
                               1337,
                               16383,
                               16384,
                               1u << 21,
                               UINT32_MAX,
                               UINT64_MAX / 2,
                               UINT64_MAX - 1,
                               UINT64_MAX};
    for (unsigned prefix = 1; prefix <= 8; prefix++) {
        for (uint64_t v : values) {
            SCOPED_TRACE(testing::Message() << "prefix " << prefix << " value " << v);
            ByteBuffer out;
            const uint8_t pattern = prefix == 8 ? uint8_t(0) : uint8_t(0xff << prefix);
            ASSERT_EQ(encode_prefixed_integer(out, v, prefix, pattern), Error::Ok);
            ASSERT_LE(out.len, kPrefixIntMaxLen);
            EXPECT_EQ(out.data[0] & pattern, pattern);
            const uint8_t* p = out.data;
            uint64_t got = 0;
            ASSERT_EQ(decode_prefixed_integer(p, out.data + out.len, prefix, got), Error::Ok);
            EXPECT_EQ(got, v);
            EXPECT_EQ(p, out.data + out.len);
            // Every truncation is Truncated and leaves the position alone.
            for (size_t cut = 0; cut < out.len; cut++) {
                const uint8_t* q = out.data;
                EXPECT_EQ(decode_prefixed_integer(q, out.data + cut, prefix, got),
                          Error::Truncated);
                EXPECT_EQ(q, out.data);
            }
        }
    }
}

TEST(PrefixInt, RejectsValuesBeyond64Bits) {
    struct Case {
        const char* hex;
        Error want;
    };
    const Case cases[] = {
        // 2^64 - 1 with a 5-bit prefix: 31 + 0xffffffffffffffe0.
        {"1fe0ffffffffffffffff01", Error::Ok},
        // One more: the last group carries a bit at position 64.
        {"1fe1ffffffffffffffff01", Error::TooLarge},
        {"1fe0ffffffffffffffff02", Error::TooLarge},
        // Redundant zero groups run the shift past 63.
        {"1f8080808080808080808000", Error::TooLarge},
        {"1f80808080808080808080808080808080808080", Error::TooLarge},
        // The same run without its end: TooLarge as soon as the shift would reach 64.
        {"1f808080808080808080808080", Error::TooLarge},
        {"1f8080", Error::Truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::string b = unhex(c.hex);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data());
        uint64_t v = 0;
        EXPECT_EQ(decode_prefixed_integer(p, p + b.size(), 5, v), c.want);
        if (c.want == Error::Ok) {
            EXPECT_EQ(v, UINT64_MAX);
        }
    }
}

TEST(Huffman, EverySymbolRoundTripsAndCodesArePrefixFree) {
    std::string all;
    for (int c = 0; c < 256; c++)
        all.push_back(char(c));
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        std::string s;
        const size_t n = round < 2 ? (round ? all.size() : 0) : rng() % 64;
        for (size_t i = 0; i < n; i++)
            s.push_back(round == 1 ? all[i] : char(rng() & 0xff));
        std::string enc(huffman_encoded_length(span(s)), '\0');
        ASSERT_EQ(huffman_encode(span(s), reinterpret_cast<uint8_t*>(enc.data())), enc.size());
        size_t len = 0;
        ASSERT_EQ(huffman_decode(span(enc), nullptr, 0, &len), Error::Ok);
        ASSERT_EQ(len, s.size());
        ASSERT_LE(len, huffman_decoded_max(enc.size()));
        std::string dec(len, '\0');
        ASSERT_EQ(huffman_decode(span(enc), reinterpret_cast<uint8_t*>(dec.data()), len, &len),
                  Error::Ok);
        EXPECT_EQ(dec, s);
        if (len > 0) {
            EXPECT_EQ(
                huffman_decode(span(enc), reinterpret_cast<uint8_t*>(dec.data()), len - 1, &len),
                Error::TooLong);
        }
    }
}

TEST(Huffman, RejectsBadPaddingAndEos) {
    struct Case {
        const char* hex;
        Error want;
    };
    const Case cases[] = {
        {"", Error::Ok},
        {"1f", Error::Ok},                    // 'a' (00011) + 3 one bits
        {"18", Error::InvalidPadding},        // 'a' + padding 000
        {"1c", Error::InvalidPadding},        // 'a' + padding 100
        {"1fff", Error::InvalidPadding},      // 'a' + 11 one bits of padding
        {"ff", Error::InvalidPadding},        // 8 one bits: padding too long
        {"fe", Error::InvalidPadding},        // 7 ones then a zero: unfinished code
        {"fffffffc", Error::InvalidPadding},  // EOS (30 ones) then 00
        {"fffffffd", Error::InvalidPadding},  // EOS then padding
        {"1ffffffff", Error::InvalidPadding}, // 'a', then a run that reaches EOS
        {"00", Error::InvalidPadding},        // '0' (00000) + 000 padding
        {"07", Error::Ok},                    // '0' + 111
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        std::string h = c.hex;
        if (h.size() % 2) h += "f";
        const std::string b = unhex(h);
        size_t len = 0;
        EXPECT_EQ(huffman_decode(span(b), nullptr, 0, &len), c.want);
    }
}

// EOS is rejected wherever it falls relative to byte boundaries.
TEST(Huffman, EosAtEveryBitOffset) {
    for (int lead = 0; lead < 8; lead++) {
        // `lead` copies of '0' (5 zero bits) shift EOS to a different offset.
        std::string bits;
        for (int i = 0; i < lead; i++)
            bits += "00000";
        bits += std::string(30, '1');
        while (bits.size() % 8)
            bits += '1';
        std::string b;
        for (size_t i = 0; i < bits.size(); i += 8)
            b.push_back(char(std::stoi(bits.substr(i, 8), nullptr, 2)));
        size_t len = 0;
        EXPECT_EQ(huffman_decode(span(b), nullptr, 0, &len), Error::InvalidPadding) << lead;
    }
}
