// HPACK encoder: exact bytes, and the size updates it owes the peer.
#include "hpack_test_util.h"
#include "http2/hpack_encoder.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace hpack_test;

namespace {
std::string encode(const std::string& name, const std::string& value) {
    ByteBuffer out;
    EXPECT_EQ(encode_header_field(out, span(name), span(value)), Error::Ok);
    EXPECT_EQ(hpack_encoded_field_size(span(name), span(value)), out.len);
    return hex(out.data, out.len);
}
} // namespace

TEST(HpackEncoder, ExactRepresentations) {
    EXPECT_EQ(encode(":method", "GET"), "0203474554");
    EXPECT_EQ(encode("content-length", "5"), "0f0d0135");
    EXPECT_EQ(encode(":status", "404"), "0803343034"); // name index 8, not entry 13
    EXPECT_EQ(encode(":authority", ""), "0100");
    EXPECT_EQ(encode("www-authenticate", "x"), "0f2e0178"); // index 61
    EXPECT_EQ(encode("x-custom", "v"), "0008782d637573746f6d0176");
    // Length prefixes past 126 take continuation bytes.
    const std::string long_value(200, 'a');
    EXPECT_EQ(encode("age", long_value).substr(0, 8), "0f067f49");
}

TEST(HpackEncoder, SizeUpdateAfterSettingsChange) {
    HpackEncoder enc;
    ByteBuffer out;
    ASSERT_EQ(hpack_encoder_begin_block(enc, out), Error::Ok);
    EXPECT_EQ(out.len, 0u); // nothing owed at the default size
    hpack_encoder_set_table_size(enc, 4096);
    ASSERT_EQ(hpack_encoder_begin_block(enc, out), Error::Ok);
    EXPECT_EQ(out.len, 0u); // same value: nothing owed

    hpack_encoder_set_table_size(enc, 0);
    ASSERT_EQ(hpack_encoder_begin_block(enc, out), Error::Ok);
    EXPECT_EQ(hex(out.data, out.len), "20");
    out.len = 0;
    ASSERT_EQ(hpack_encoder_begin_block(enc, out), Error::Ok);
    EXPECT_EQ(out.len, 0u); // only once

    // Lowered then raised between two blocks: the smallest, then the final value.
    hpack_encoder_set_table_size(enc, 100);
    hpack_encoder_set_table_size(enc, 10);
    hpack_encoder_set_table_size(enc, 8192);
    ASSERT_EQ(hpack_encoder_begin_block(enc, out), Error::Ok);
    EXPECT_EQ(hex(out.data, out.len), "2a"
                                      "3fe13f");
}

// What the encoder writes is accepted by a decoder that tracks the setting.
TEST(HpackEncoder, SizeUpdateSatisfiesDecoder) {
    HpackEncoder enc;
    HpackDecoder dec;
    ASSERT_EQ(hpack_decoder_init(dec), Error::Ok);
    hpack_encoder_set_table_size(enc, 1000);
    ASSERT_EQ(hpack_decoder_set_allowed_max(dec, 1000), Error::Ok);
    ByteBuffer out;
    ASSERT_EQ(hpack_encoder_begin_block(enc, out), Error::Ok);
    ASSERT_EQ(encode_header_field(out, span(std::string(":path")), span(std::string("/"))),
              Error::Ok);
    Fields f;
    ASSERT_EQ(decode(dec, std::string(reinterpret_cast<char*>(out.data), out.len), &f), Error::Ok);
    EXPECT_EQ(f, (Fields{{":path", "/"}}));
    EXPECT_EQ(dec.table.max_size, 1000u);
    hpack_decoder_free(dec);
}
