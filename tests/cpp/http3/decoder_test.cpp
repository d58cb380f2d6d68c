// QpackDecoder: malformed input, instruction streams cut anywhere, blocked
// sections and their limits, Required Insert Count reconstruction.
#include "qpack_test_util.h"

#include "common/huffman.h"
#include "common/prefix_int.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace qpack_test;

namespace {

QpackDecoderLimits limits(uint32_t capacity, uint32_t blocked = 16, uint64_t section = 65536) {
    QpackDecoderLimits l;
    l.max_table_capacity = capacity;
    l.max_blocked_streams = blocked;
    l.max_field_section_size = section;
    return l;
}

// Encoder-stream bytes that set capacity 220 and insert two entries.
const std::string kTwoInserts = bytes("3fbd01 c00f 7777772e6578616d706c652e636f6d"
                                      "c10c 2f73616d706c652f70617468");

std::string int_bytes(uint64_t v, unsigned prefix, uint8_t pattern) {
    uint8_t b[kPrefixIntMaxLen];
    const size_t n = write_prefixed_integer(b, v, prefix, pattern);
    return std::string(reinterpret_cast<const char*>(b), n);
}

} // namespace

TEST(QpackDecoder, MalformedSectionsAreRejected) {
    struct Case {
        const char* what;
        const char* hex; // section on stream 4, after kTwoInserts
        Error want;
    };
    const Case cases[] = {
        {"empty section", "", Error::DecompressionFailed},
        {"no Base", "00", Error::DecompressionFailed},
        {"Required Insert Count cut off", "ff", Error::DecompressionFailed},
        {"Required Insert Count above 2 * MaxEntries", "0f00", Error::DecompressionFailed},
        {"Required Insert Count beyond what the table could hold", "0e00",
         Error::DecompressionFailed},
        {"Base underflow: sign 1, Delta Base = RIC", "0382", Error::DecompressionFailed},
        {"Base underflow with RIC 0", "0080", Error::DecompressionFailed},
        {"static index 99", "00 00 ff24", Error::BadIndex},
        {"static name index 99", "00 00 5f54 00", Error::BadIndex},
        {"dynamic reference with RIC 0", "00 00 80", Error::BadIndex},
        {"relative index at Base", "0300 82", Error::BadIndex},
        {"post-Base index at RIC", "0381 12", Error::BadIndex},
        {"post-Base name at RIC", "0381 02 00", Error::BadIndex},
        {"dynamic name relative index at Base", "0300 42 00", Error::BadIndex},
        {"value length past the end", "00 00 5105 616263", Error::DecompressionFailed},
        {"name length past the end", "00 00 2705 61", Error::DecompressionFailed},
        {"index overflowing 64 bits", "00 00 ff ffffffffffffffffff01", Error::DecompressionFailed},
        {"Huffman value with EOS", "00 00 5184 ffffffff", Error::DecompressionFailed},
        {"Huffman padding with a zero bit", "00 00 5181 00", Error::DecompressionFailed},
        {"Huffman padding of 8 bits", "00 00 5182 1fff", Error::DecompressionFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dec d(limits(220));
        ASSERT_EQ(d.encoder(kTwoInserts), Error::Ok);
        EXPECT_EQ(d.section(4, bytes(c.hex)), c.want);
    }
}

TEST(QpackDecoder, EveryTruncationOfAValidSectionFails) {
    Dec d(limits(220));
    ASSERT_EQ(d.encoder(kTwoInserts), Error::Ok);
    // RIC 2, Base 0: post-Base index, dynamic-name literal, literal name with
    // a Huffman value, static literal.
    const std::string full = bytes("0381 10 0103 616263 236b6579 811f c1 5102 2f61");
    Fields got;
    ASSERT_EQ(d.section(4, full, &got), Error::Ok);
    EXPECT_EQ(got.size(), 5u);
    // Each cut either fails or (at a line boundary) decodes fewer fields;
    // none may read past the cut.
    for (size_t cut = 0; cut < full.size(); cut++) {
        SCOPED_TRACE(cut);
        const std::string part = full.substr(0, cut);
        Fields f;
        const Error e = d.section(4, part, &f);
        if (ok(e)) {
            EXPECT_LT(f.size(), got.size());
        } else {
            EXPECT_EQ(e, Error::DecompressionFailed);
        }
    }
}

TEST(QpackDecoder, EncoderStreamWholeByteByByteAndSplitAnywhere) {
    // Capacity, static-name insert with a Huffman value, literal-name insert,
    // dynamic-name insert, Duplicate.
    const std::string stream =
        kTwoInserts + bytes("4a637573746f6d2d6b65790c637573746f6d2d76616c7565"
                            "810d637573746f6d2d76616c756532 02");
    Dec whole(limits(220));
    ASSERT_EQ(whole.encoder(stream), Error::Ok);
    const std::vector<Entry> want = entries(whole.d.table);
    ASSERT_EQ(want.size(), 4u);
    Dec bytewise(limits(220));
    for (char c : stream)
        ASSERT_EQ(bytewise.encoder(std::string(1, c)), Error::Ok);
    EXPECT_EQ(entries(bytewise.d.table), want);
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        Dec split(limits(220));
        ASSERT_EQ(split.encoder(stream.substr(0, cut)), Error::Ok);
        EXPECT_EQ(qpack_decoder_encoder_stream_end(split.d) == Error::Ok, split.d.pending.len == 0);
        ASSERT_EQ(split.encoder(stream.substr(cut)), Error::Ok);
        EXPECT_EQ(entries(split.d.table), want) << cut;
        EXPECT_EQ(qpack_decoder_encoder_stream_end(split.d), Error::Ok);
    }
    // Ending inside an instruction.
    Dec cut(limits(220));
    ASSERT_EQ(cut.encoder(bytes("3fbd")), Error::Ok);
    EXPECT_EQ(qpack_decoder_encoder_stream_end(cut.d), Error::EncoderStreamTruncated);
}

TEST(QpackDecoder, BadEncoderInstructionsAreRejected) {
    struct Case {
        const char* what;
        std::string stream;
    };
    const std::string cap100 = bytes("3f45");
    const Case cases[] = {
        {"capacity above the announced maximum", int_bytes(4097, 5, 0x20)},
        {"insert before any capacity", bytes("c003616263")},
        {"entry larger than the capacity",
         cap100 + bytes("c0") + int_bytes(69, 7, 0) + std::string(69, 'a')},
        {"static name index 99", cap100 + bytes("ff24 00")},
        {"dynamic name in an empty table", cap100 + bytes("80 00")},
        {"Duplicate in an empty table", cap100 + bytes("00")},
        {"Duplicate of an evicted entry",
         cap100 + bytes("c00161 c00162 c00163") + bytes("02")}, // the first one was evicted
        {"Huffman name with EOS", cap100 + bytes("64ffffffff 00")},
        {"index overflowing 64 bits", cap100 + bytes("ff ffffffffffffffffff01")},
        {"string longer than any entry could be",
         cap100 + bytes("c0") + int_bytes(4 * 4096 + 2, 7, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dec d(limits(4096));
        EXPECT_EQ(d.encoder(c.stream), Error::EncoderStreamError);
    }
    // At the limit: an entry of exactly the capacity fits, and evicts all.
    Dec d(limits(4096));
    ASSERT_EQ(d.encoder(cap100 + bytes("c00161") + bytes("c0") + int_bytes(58, 7, 0) +
                        std::string(58, 'a')),
              Error::Ok);
    EXPECT_EQ(d.d.table.t.count, 1u);
    EXPECT_EQ(d.d.table.t.size, 100u);
}

TEST(QpackDecoder, SectionAndStringSizeLimits) {
    Dec d(limits(4096, 16, 100));
    // 32 + 10 + 58 = 100 is accepted, 101 is not: SectionTooLarge, not a
    // broken section.
    EXPECT_EQ(d.section(0, bytes("0000 50") + int_bytes(58, 7, 0) + std::string(58, 'x')),
              Error::Ok);
    EXPECT_EQ(d.section(0, bytes("0000 50") + int_bytes(59, 7, 0) + std::string(59, 'x')),
              Error::SectionTooLarge);
    // A raw string longer than the limit, and Huffman-coded bytes that
    // decode above it (60 '0's, 5 bits each).
    EXPECT_EQ(d.section(0, bytes("0000 50") + int_bytes(101, 7, 0) + std::string(101, 'x')),
              Error::SectionTooLarge);
    EXPECT_EQ(d.section(0, bytes("0000 50") + int_bytes(38, 7, 0x80) + std::string(37, '\0') +
                               bytes("0f")),
              Error::SectionTooLarge);
    // Many small fields add up too.
    std::string many = bytes("0000");
    for (int i = 0; i < 3; i++)
        many += bytes("d1"); // :method GET, 7 + 3 + 32 = 42 each
    EXPECT_EQ(d.section(0, many), Error::SectionTooLarge);
    // A length beyond the section is a broken section, whatever its size.
    EXPECT_EQ(d.section(0, bytes("0000 50") + int_bytes(101, 7, 0)), Error::DecompressionFailed);
    // None of it touched the decoder: nothing acknowledged, and the next
    // section decodes.
    EXPECT_EQ(d.take(), "");
    Fields got;
    EXPECT_EQ(d.section(4, bytes("0000 d1"), &got), Error::Ok);
    EXPECT_EQ(got, (Fields{{":method", "GET"}}));
}

TEST(QpackDecoder, ABlockedSectionTooLargeIsDroppedWhenResumed) {
    Dec d(limits(4096, 16, 100));
    // Two sections on stream 4 wait for entry 0: the first refers to it
    // twice (2 * 64 bytes), the second once.
    ASSERT_EQ(d.section(4, bytes("0200 80 80")), Error::Blocked);
    ASSERT_EQ(d.section(4, bytes("0200 80"), nullptr, true), Error::Blocked);
    // Capacity 4096, then x-a: 29 bytes of value (3 + 29 + 32 = 64).
    ASSERT_EQ(d.encoder(bytes("3fe11f 43782d61 1d") + std::string(29, 'v')), Error::Ok);
    uint64_t id = 0;
    ASSERT_TRUE(qpack_decoder_next_unblocked(d.d, &id));
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(d.resume(4), Error::SectionTooLarge);
    // It is gone, unacknowledged; the next one is decoded.
    EXPECT_EQ(d.take(), "");
    Fields got;
    bool trailers = false;
    ASSERT_EQ(d.resume(4, &got, &trailers), Error::Ok);
    EXPECT_EQ(got, (Fields{{"x-a", std::string(29, 'v')}}));
    EXPECT_TRUE(trailers);
    EXPECT_EQ(d.take(), "84");
    EXPECT_EQ(d.d.parked_count, 0u);
}

TEST(QpackDecoder, RequiredInsertCountWrapsAtTheAnnouncedCapacity) {
    // RFC 9204 §4.5.1.1 with a capacity of 100: MaxEntries 3, FullRange 6.
    // After 10 inserts an encoded value of 4 is Required Insert Count 9.
    Dec d(limits(100));
    std::string s = bytes("3f45");
    for (int i = 0; i < 10; i++)
        s += bytes("c001") + std::string(1, char('a' + i)); // :authority=a.., 44 bytes each
    ASSERT_EQ(d.encoder(s), Error::Ok);
    Fields got;
    ASSERT_EQ(d.section(0, bytes("0400 80"), &got), Error::Ok); // RIC 9, Base 9, relative 0
    EXPECT_EQ(got, (Fields{{":authority", "i"}}));
    // And across capacities: the wire value depends on MaxEntries only.
    for (uint32_t cap : {64u, 100u, 220u, 256u, 4096u}) {
        SCOPED_TRACE(cap);
        const uint64_t max_entries = cap / 32;
        for (uint64_t inserts : {0ull, 1ull, 5ull, 255ull, 256ull, 300ull, 1000ull}) {
            for (uint64_t ric = inserts >= max_entries ? inserts - max_entries + 1 : 1;
                 ric <= inserts + max_entries; ric++) {
                if (ric == 0) continue;
                uint64_t back = 0;
                ASSERT_EQ(qpack_decode_ric(qpack_encode_ric(ric, max_entries), max_entries, inserts,
                                           &back),
                          Error::Ok);
                EXPECT_EQ(back, ric);
            }
        }
    }
}

TEST(QpackDecoder, BlockedSectionsWaitAndResume) {
    Dec d(limits(220, 2));
    Fields got;
    // RIC 2 before any insert: blocked, parked. A second section on the same
    // stream waits behind it even though it needs nothing.
    ASSERT_EQ(d.section(4, bytes("0300 81 80")), Error::Blocked);
    ASSERT_EQ(d.section(4, bytes("0000 d1"), nullptr, true), Error::Blocked); // trailers
    EXPECT_EQ(d.d.parked_count, 1u); // one stream, counted once
    ASSERT_EQ(d.section(8, bytes("0300 80")), Error::Blocked);
    EXPECT_EQ(d.d.parked_count, 2u);
    // A third blocked stream exceeds the announced limit of 2.
    EXPECT_EQ(d.section(12, bytes("0200 80")), Error::BlockedStreamLimit);

    uint64_t id = 0;
    EXPECT_FALSE(qpack_decoder_next_unblocked(d.d, &id));
    EXPECT_EQ(d.resume(4), Error::Blocked);
    EXPECT_EQ(d.resume(16), Error::StreamStateError);
    // Half the inserts: nothing yet. All of them: stream 4 first, in order.
    ASSERT_EQ(d.encoder(kTwoInserts.substr(0, 20)), Error::Ok);
    EXPECT_FALSE(qpack_decoder_next_unblocked(d.d, &id));
    ASSERT_EQ(d.encoder(kTwoInserts.substr(20)), Error::Ok);
    ASSERT_TRUE(qpack_decoder_next_unblocked(d.d, &id));
    EXPECT_EQ(id, 4u);
    bool trailers = true;
    ASSERT_EQ(d.resume(4, &got, &trailers), Error::Ok);
    EXPECT_EQ(got, (Fields{{":authority", "www.example.com"}, {":path", "/sample/path"}}));
    EXPECT_FALSE(trailers);
    ASSERT_EQ(d.resume(4, &got, &trailers), Error::Ok);
    EXPECT_EQ(got, (Fields{{":method", "GET"}}));
    EXPECT_TRUE(trailers);
    ASSERT_TRUE(qpack_decoder_next_unblocked(d.d, &id));
    EXPECT_EQ(id, 8u);
    ASSERT_EQ(d.resume(8, &got), Error::Ok);
    EXPECT_EQ(got, (Fields{{":path", "/sample/path"}}));
    EXPECT_EQ(d.d.parked_count, 0u);
    // Acknowledgments for the two sections that used the table, none for the
    // static one; the increment is then unnecessary.
    ASSERT_EQ(qpack_decoder_acknowledge_inserts(d.d, d.out), Error::Ok);
    EXPECT_EQ(d.take(), "8488");
}

TEST(QpackDecoder, AbandonedStreamsDropParkedSectionsAndCancel) {
    Dec d(limits(220, 1));
    ASSERT_EQ(d.section(4, bytes("0300 81")), Error::Blocked);
    // RFC 9204 §2.2.2.2: the parked section goes, Stream Cancellation is
    // written, and the stream no longer counts as blocked.
    ASSERT_EQ(qpack_stream_abandoned(d.d, 4, false, d.out), Error::Ok);
    EXPECT_EQ(d.take(), "44");
    EXPECT_EQ(d.d.parked_count, 0u);
    ASSERT_EQ(d.section(8, bytes("0300 81")), Error::Blocked);
    // A stream with nothing parked: cancelled only when sections may be unread.
    ASSERT_EQ(qpack_stream_abandoned(d.d, 12, false, d.out), Error::Ok);
    EXPECT_EQ(d.take(), "");
    ASSERT_EQ(qpack_stream_abandoned(d.d, 12, true, d.out), Error::Ok);
    EXPECT_EQ(d.take(), "4c");
    // A decoder that allows no table never writes it.
    Dec none(limits(0, 0));
    ASSERT_EQ(qpack_stream_abandoned(none.d, 4, true, none.out), Error::Ok);
    EXPECT_EQ(none.take(), "");
    EXPECT_EQ(none.section(4, bytes("0200 80")), Error::DecompressionFailed);
}

TEST(QpackDecoder, ParkedBytesAreBoundedByTheSectionSizeLimit) {
    Dec d(limits(220, 4, 64));
    // 16 bytes of record head + 48 bytes of section = 64: accepted.
    const std::string s48 = bytes("0300") + std::string(46, '\x80');
    ASSERT_EQ(d.section(4, s48), Error::Blocked);
    // Anything more on that stream exceeds it: that section only is refused.
    EXPECT_EQ(d.section(4, bytes("0000")), Error::SectionTooLarge);
    EXPECT_EQ(d.section(8, s48 + "x"), Error::SectionTooLarge);
    EXPECT_EQ(d.d.parked_count, 1u);
}
