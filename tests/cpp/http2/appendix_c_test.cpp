// RFC 7541 Appendix C: every published example, decoded with the dynamic
// table contents and size checked after each block. Data extracted from the
// RFC text (C.2 examples each use a fresh context; C.3 to C.6 are sequences
// sharing one; C.5 and C.6 run with a 256-byte table).
#include "common/huffman.h"
#include "common/prefix_int.h"
#include "hpack_test_util.h"
#include "http2/hpack_encoder.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace hpack_test;

namespace {

// One header block with the decoder state expected after it. The table is what remains once the
// block is decoded, so within a sequence it also holds entries from earlier blocks.
struct Example {
    const char* title;
    // The encoded block as hex digits, turned into bytes by unhex before decoding.
    const char* wire;
    Fields headers;
    Fields table; // newest first
    // The sum over the table of name length + value length + 32. For custom-key: custom-header
    // that is 10 + 13 + 32 = 55.
    uint64_t table_size;
};

// The tests pick examples by position, so the order is fixed: 0 to 3 are C.2, 4 to 6 C.3, 7 to 9
// C.4, 10 to 12 C.5 and 13 to 15 C.6. Inserting or moving an entry means adjusting the indexes
// passed to run_sequence.
const std::vector<Example>& examples() {
    static const std::vector<Example> kExamples = {
        {"Header Field Representation Examples / Literal Header Field with Indexing",
         "400a637573746f6d2d6b65790d637573746f6d2d686561646572",
         {{"custom-key", "custom-header"}},
         {{"custom-key", "custom-header"}},
         55},
        {"Header Field Representation Examples / Literal Header Field without Indexing",
         "040c2f73616d706c652f70617468",
         {{":path", "/sample/path"}},
         {},
         0},
        {"Header Field Representation Examples / Literal Header Field Never Indexed",
         "100870617373776f726406736563726574",
         {{"password", "secret"}},
         {},
         0},
        {"Header Field Representation Examples / Indexed Header Field",
         "82",
         {{":method", "GET"}},
         {},
         0},
        {"Request Examples without Huffman Coding / First Request",
         "828684410f7777772e6578616d706c652e636f6d",
         {{":method", "GET"},
          {":scheme", "http"},
          {":path", "/"},
          {":authority", "www.example.com"}},
         {{":authority", "www.example.com"}},
         57},
        {"Request Examples without Huffman Coding / Second Request",
         "828684be58086e6f2d6361636865",
         {{":method", "GET"},
          {":scheme", "http"},
          {":path", "/"},
          {":authority", "www.example.com"},
          {"cache-control", "no-cache"}},
         {{"cache-control", "no-cache"}, {":authority", "www.example.com"}},
         110},
        {"Request Examples without Huffman Coding / Third Request",
         "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565",
         {{":method", "GET"},
          {":scheme", "https"},
          {":path", "/index.html"},
          {":authority", "www.example.com"},
          {"custom-key", "custom-value"}},
         {{"custom-key", "custom-value"},
          {"cache-control", "no-cache"},
          {":authority", "www.example.com"}},
         164},
        {"Request Examples with Huffman Coding / First Request",
         "828684418cf1e3c2e5f23a6ba0ab90f4ff",
         {{":method", "GET"},
          {":scheme", "http"},
          {":path", "/"},
          {":authority", "www.example.com"}},
         {{":authority", "www.example.com"}},
         57},
        {"Request Examples with Huffman Coding / Second Request",
         "828684be5886a8eb10649cbf",
         {{":method", "GET"},
          {":scheme", "http"},
          {":path", "/"},
          {":authority", "www.example.com"},
          {"cache-control", "no-cache"}},
         {{"cache-control", "no-cache"}, {":authority", "www.example.com"}},
         110},
        {"Request Examples with Huffman Coding / Third Request",
         "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf",
         {{":method", "GET"},
          {":scheme", "https"},
          {":path", "/index.html"},
          {":authority", "www.example.com"},
          {"custom-key", "custom-value"}},
         {{"custom-key", "custom-value"},
          {"cache-control", "no-cache"},
          {":authority", "www.example.com"}},
         164},
        {"Response Examples without Huffman Coding / First Response",
         "4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d5"
         "46e1768747470733a2f2f7777772e6578616d706c652e636f6d",
         {{":status", "302"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"location", "https://www.example.com"}},
         {{"location", "https://www.example.com"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"cache-control", "private"},
          {":status", "302"}},
         222},
        {"Response Examples without Huffman Coding / Second Response",
         "4803333037c1c0bf",
         {{":status", "307"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"location", "https://www.example.com"}},
         {{":status", "307"},
          {"location", "https://www.example.com"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"cache-control", "private"}},
         222},
        {"Response Examples without Huffman Coding / Third Response",
         "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6"
         "f3d4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b20"
         "76657273696f6e3d31",
         {{":status", "200"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
          {"location", "https://www.example.com"},
          {"content-encoding", "gzip"},
          {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}},
         {{"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
          {"content-encoding", "gzip"},
          {"date", "Mon, 21 Oct 2013 20:13:22 GMT"}},
         215},
        {"Response Examples with Huffman Coding / First Response",
         "488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78"
         "f0b97c8e9ae82ae43d3",
         {{":status", "302"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"location", "https://www.example.com"}},
         {{"location", "https://www.example.com"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"cache-control", "private"},
          {":status", "302"}},
         222},
        {"Response Examples with Huffman Coding / Second Response",
         "4883640effc1c0bf",
         {{":status", "307"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"location", "https://www.example.com"}},
         {{":status", "307"},
          {"location", "https://www.example.com"},
          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
          {"cache-control", "private"}},
         222},
        {"Response Examples with Huffman Coding / Third Response",
         "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335d"
         "fdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
         {{":status", "200"},
          {"cache-control", "private"},
          {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
          {"location", "https://www.example.com"},
          {"content-encoding", "gzip"},
          {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}},
         {{"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
          {"content-encoding", "gzip"},
          {"date", "Mon, 21 Oct 2013 20:13:22 GMT"}},
         215},
    };
    return kExamples;
}

// Runs examples [first, first + n) through one decoder context.
void run_sequence(size_t first, size_t n, uint32_t table_size) {
    // One decoder for the whole run, because later blocks refer to entries that earlier ones
    // inserted. In the second request, byte be is index 62, the first place after the 61 static
    // entries, and it resolves to the :authority field of the first request.
    HpackDecoder d;
    ASSERT_EQ(hpack_decoder_init(d, table_size), Error::Ok);
    for (size_t i = first; i < first + n; i++) {
        const Example& ex = examples()[i];
        // Adds the title to failure messages, since the same checks run for many examples.
        SCOPED_TRACE(ex.title);
        Fields got;
        ASSERT_EQ(decode(d, unhex(ex.wire), &got), Error::Ok);
        EXPECT_EQ(got, ex.headers);
        // Compares contents and order, newest entry first. The order matters because the indexes
        // in later blocks count from the newest entry.
        EXPECT_EQ(table_entries(d.table), ex.table);
        // The size is checked apart from the entries because eviction is decided by it: a wrong
        // total could go unnoticed until a later insertion evicts too much or too little.
        EXPECT_EQ(d.table.size, ex.table_size);
    }
    hpack_decoder_free(d);
}

} // namespace

TEST(HpackAppendixC, C2FieldRepresentations) {
    // Guards the fixed positions used by the tests below: 4 single examples plus 4 sequences of 3.
    ASSERT_EQ(examples().size(), 16u);
    for (size_t i = 0; i < 4; i++)
        run_sequence(i, 1, 4096);
}
TEST(HpackAppendixC, C3RequestsWithoutHuffman) {
    // Nothing is evicted here, and the size grows by one entry per block: 57, then 57 + 53 = 110,
    // then 110 + 54 = 164.
    run_sequence(4, 3, 4096);
}
TEST(HpackAppendixC, C4RequestsWithHuffman) {
    run_sequence(7, 3, 4096);
}
TEST(HpackAppendixC, C5ResponsesWithoutHuffmanEvicting) {
    // The small table forces evictions. The first response fills 222 of 256 bytes; the new :status
    // 307 needs 42, and 264 is too much, so the oldest entry, :status 302, also 42, goes and the
    // size is 222 again.
    run_sequence(10, 3, 256);
}
TEST(HpackAppendixC, C6ResponsesWithHuffmanEvicting) {
    // The third response evicts several times within a block. The new date (65) pushes out
    // cache-control (52), giving 235; content-encoding (52) pushes out the old date, giving 222;
    // set-cookie (98) pushes out location (63) and :status 307 (42), giving 215. An index in the
    // block is resolved against the table as it stands at that point.
    run_sequence(13, 3, 256);
}

// Every C.3 to C.6 header list survives our own encoder and a fresh decoder,
// with nothing inserted into the peer table.
TEST(HpackAppendixC, ReencodedListsDecodeBack) {
    // One decoder serves all the lists, so an insertion caused by any of them would still count
    // against the empty-table check after it.
    HpackDecoder d;
    ASSERT_EQ(hpack_decoder_init(d), Error::Ok);
    for (const Example& ex : examples()) {
        SCOPED_TRACE(ex.title);
        ByteBuffer out;
        // Fields are appended to the same buffer in list order; together they form one header
        // block, and decoding must return them in that order.
        for (const auto& [n, v] : ex.headers) {
            ASSERT_EQ(encode_header_field(out, span(n), span(v)), Error::Ok);
        }
        Fields got;
        // The length is passed explicitly because encoded blocks are binary and may contain zero
        // bytes.
        ASSERT_EQ(decode(d, std::string(reinterpret_cast<char*>(out.data), out.len), &got),
                  Error::Ok);
        EXPECT_EQ(got, ex.headers);
        // Matching headers alone would not reveal that the encoder had asked the peer to index a
        // field; an empty table does.
        EXPECT_EQ(d.table.count, 0u);
    }
    hpack_decoder_free(d);
}

// The Huffman strings of C.4 and C.6 as our encoder writes them.
TEST(HpackAppendixC, HuffmanEncodingMatchesPublishedStrings) {
    struct Case {
        const char* text;
        const char* hex;
    };
    // The text "302" shows how bits are packed: 3 is 011001, 0 is 00000 and 2 is 00010, exactly 16
    // bits, which read as 64 02. Where the codes do not fill the last byte, it is padded with one
    // bits.
    const Case cases[] = {
        {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
        {"no-cache", "a8eb10649cbf"},
        {"custom-key", "25a849e95ba97d7f"},
        {"custom-value", "25a849e95bb8e8b4bf"},
        {"302", "6402"},
        {"private", "aec3771a4b"},
        {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
        {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
        {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
         "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d500"
         "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        // The encoder writes into a raw pointer, so the buffer must be sized from
        // huffman_encoded_length first. For "302" that is 2 bytes, fewer than the 3 characters of
        // text.
        std::string buf(huffman_encoded_length(span(text)), 0);
        size_t n = huffman_encode(span(text), reinterpret_cast<uint8_t*>(buf.data()));
        // Compares as many bytes as the encoder reports having written, so a count that disagrees
        // with the published string fails too.
        EXPECT_EQ(hex(reinterpret_cast<uint8_t*>(buf.data()), n), c.hex);
        size_t len = 0;
        // With a null output and capacity 0 the decoder validates the code and padding and reports
        // the decoded length without storing anything. The check below therefore compares the
        // length, not the text.
        ASSERT_EQ(huffman_decode(span(buf), nullptr, 0, &len), Error::Ok);
        EXPECT_EQ(len, text.size());
    }
}

// RFC 7541 C.1: integer representation examples.
TEST(HpackAppendixC, C1Integers) {
    struct Case {
        uint64_t value;
        unsigned prefix;
        const char* hex;
    };
    // 10 is below 31, the largest value of a 5-bit prefix, so it fits in one byte, as 42 does in 8
    // bits. 1337 does not: the prefix is filled with 31 (1f), leaving 1306 = 10 * 128 + 26. The
    // low seven bits go first with the continuation bit set, 26 + 128 = 9a, followed by 0a.
    const Case cases[] = {{10, 5, "0a"}, {1337, 5, "1f9a0a"}, {42, 8, "2a"}};
    for (const Case& c : cases) {
        ByteBuffer out;
        // The last argument supplies the bits above the prefix. With 0 the expected hex contains
        // the integer alone.
        ASSERT_EQ(encode_prefixed_integer(out, c.value, c.prefix, 0), Error::Ok);
        EXPECT_EQ(hex(out.data, out.len), c.hex);
        const uint8_t* p = out.data;
        uint64_t v = 0;
        ASSERT_EQ(decode_prefixed_integer(p, out.data + out.len, c.prefix, v), Error::Ok);
        EXPECT_EQ(v, c.value);
        // Decoding advances p, and it must stop exactly at the end: a value read correctly with
        // bytes left over would put the next field out of step.
        EXPECT_EQ(p, out.data + out.len);
    }
}
