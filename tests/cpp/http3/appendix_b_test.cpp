// RFC 9204 Appendix B: the example exchange, byte for byte. The decoder reads
// the encoder's bytes of each step and must end in the table state shown
// there and write exactly the decoder-stream bytes shown; the encoder,
// driven through the same steps, must write the same encoder-stream bytes.
#include "qpack_test_util.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace qpack_test;

namespace {

QpackDecoderLimits limits_220() {
    QpackDecoderLimits l;
    l.max_table_capacity = 220;
    return l;
}

const std::string kAuthority = "www.example.com";

} // namespace

TEST(AppendixB, DecoderFollowsTheExampleExchange) {
    Dec d(limits_220());
    Fields got;

    // B.1: literal with a static name reference, no table.
    ASSERT_EQ(d.section(0, bytes("0000 510b 2f69 6e64 6578 2e68 746d 6c"), &got), Error::Ok);
    EXPECT_EQ(got, (Fields{{":path", "/index.html"}}));
    EXPECT_EQ(d.take(), "");

    // B.2: capacity 220, two inserts with static name references, then a
    // section using post-Base indices; acknowledged with 84.
    ASSERT_EQ(d.encoder(bytes("3fbd01 c00f 7777 772e 6578 616d 706c 652e 636f 6d"
                              "c10c 2f73 616d 706c 652f 7061 7468")),
              Error::Ok);
    EXPECT_EQ(entries(d.d.table),
              (std::vector<Entry>{{0, ":authority", kAuthority}, {1, ":path", "/sample/path"}}));
    EXPECT_EQ(d.d.table.t.size, 106u);
    ASSERT_EQ(d.section(4, bytes("0381 10 11"), &got), Error::Ok);
    EXPECT_EQ(got, (Fields{{":authority", kAuthority}, {":path", "/sample/path"}}));
    ASSERT_EQ(qpack_decoder_acknowledge_inserts(d.d, d.out), Error::Ok);
    EXPECT_EQ(d.take(), "84"); // the acknowledgment covers both inserts

    // B.3: speculative insert with a literal name; Insert Count Increment 1.
    ASSERT_EQ(d.encoder(bytes("4a63 7573 746f 6d2d 6b65 790c 6375 7374 6f6d 2d76 616c 7565")),
              Error::Ok);
    ASSERT_EQ(qpack_decoder_acknowledge_inserts(d.d, d.out), Error::Ok);
    EXPECT_EQ(d.take(), "01");
    EXPECT_EQ(d.d.table.t.size, 160u);

    // B.4: the section for stream 8 arrives before the Duplicate it needs, so
    // it waits; the stream is then cancelled (48) and the section dropped.
    ASSERT_EQ(d.section(8, bytes("0500 80 c1 81")), Error::Blocked);
    ASSERT_EQ(qpack_stream_abandoned(d.d, 8, false, d.out), Error::Ok);
    EXPECT_EQ(d.take(), "48");
    EXPECT_EQ(d.d.parked_count, 0u);
    ASSERT_EQ(d.encoder(bytes("02")), Error::Ok);
    EXPECT_EQ(entries(d.d.table).back(), (Entry{3, ":authority", kAuthority}));
    EXPECT_EQ(d.d.table.t.size, 217u);
    uint64_t id = 0;
    EXPECT_FALSE(qpack_decoder_next_unblocked(d.d, &id));
    // The same section decodes once the Duplicate is in.
    ASSERT_EQ(d.section(8, bytes("0500 80 c1 81"), &got), Error::Ok);
    EXPECT_EQ(got,
              (Fields{{":authority", kAuthority}, {":path", "/"}, {"custom-key", "custom-value"}}));
    EXPECT_EQ(d.take(), "88");

    // B.5: an insert with a dynamic name reference evicts the oldest entry.
    ASSERT_EQ(d.encoder(bytes("810d 6375 7374 6f6d 2d76 616c 7565 32")), Error::Ok);
    EXPECT_EQ(entries(d.d.table), (std::vector<Entry>{{1, ":path", "/sample/path"},
                                                      {2, "custom-key", "custom-value"},
                                                      {3, ":authority", kAuthority},
                                                      {4, "custom-key", "custom-value2"}}));
    EXPECT_EQ(d.d.table.t.size, 215u);
}

TEST(AppendixB, EncoderWritesTheExampleInstructions) {
    QpackEncoderOptions raw;
    raw.huffman_inserts = false;
    raw.huffman_literals = false;
    Enc e(raw);

    // B.1: before the peer's SETTINGS every section is static.
    EXPECT_EQ(hex(e.encode(0, {{":path", "/index.html"}})), "0000510b2f696e6465782e68746d6c");
    EXPECT_EQ(e.take(), "");

    // B.2: capacity 220, inserts with static name references. The section
    // refers to them with Base = Required Insert Count (relative indices),
    // where the example uses post-Base indices; both decode alike.
    ASSERT_EQ(qpack_encoder_apply_settings(e.e, 220, 100, UINT64_MAX), Error::Ok);
    const Fields b2 = {{":authority", kAuthority}, {":path", "/sample/path"}};
    const std::string s4 = e.encode(4, b2);
    EXPECT_EQ(hex(e.take()), "3fbd01c00f7777772e6578616d706c652e636f6d"
                             "c10c2f73616d706c652f70617468");
    EXPECT_EQ(hex(s4), "03008180");
    EXPECT_EQ(e.e.outstanding_count, 1u);
    EXPECT_EQ(e.e.known_received, 0u);
    Dec d(limits_220());
    Fields got;
    ASSERT_EQ(d.encoder(bytes("3fbd01c00f7777772e6578616d706c652e636f6d"
                              "c10c2f73616d706c652f70617468")),
              Error::Ok);
    ASSERT_EQ(d.section(4, s4, &got), Error::Ok);
    EXPECT_EQ(got, b2);
    ASSERT_EQ(qpack_on_decoder_stream(e.e, span(bytes("84"))), Error::Ok);
    EXPECT_EQ(e.e.outstanding_count, 0u);
    EXPECT_EQ(e.e.known_received, 2u);

    // B.3: an insert with a literal name, acknowledged by an increment. The
    // entry is inserted because a section carries it.
    const std::string s6 = e.encode(6, {{"custom-key", "custom-value"}});
    EXPECT_EQ(hex(e.take()), "4a637573746f6d2d6b65790c637573746f6d2d76616c7565");
    EXPECT_EQ(hex(s6), "040080"); // RIC 3, Base 3, relative index 0
    ASSERT_EQ(qpack_on_decoder_stream(e.e, span(bytes("01"))), Error::Ok);
    EXPECT_EQ(e.e.known_received, 3u);
    // Its Section Acknowledgment is still owed; Stream Cancellation drops it.
    ASSERT_EQ(qpack_on_decoder_stream(e.e, span(bytes("46"))), Error::Ok);
    EXPECT_EQ(e.e.outstanding_count, 0u);

    // B.4: acknowledged entries are referred to without a new insert. The
    // :authority entry, next to be evicted (60 bytes free of 220), is
    // duplicated as in the example; the section still refers to the
    // acknowledged original, so it cannot block.
    EXPECT_EQ(hex(e.encode(
                  8, {{":authority", kAuthority}, {":path", "/"}, {"custom-key", "custom-value"}})),
              "0400"
              "82"
              "c1"
              "80");
    EXPECT_EQ(hex(e.take()), "02");
    EXPECT_EQ(entries(e.e.table), (std::vector<Entry>{{0, ":authority", kAuthority},
                                                      {1, ":path", "/sample/path"},
                                                      {2, "custom-key", "custom-value"},
                                                      {3, ":authority", kAuthority}}));
    EXPECT_EQ(e.e.table.t.size, 217u);
}
