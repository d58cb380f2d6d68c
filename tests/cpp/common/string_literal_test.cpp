// String literals with the length prefixes HPACK and QPACK use (7, 5, 3
// bits), raw and Huffman coded, whole and cut anywhere.
#include "common/string_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;

TEST(StringLiteral, RoundTripsAtEachPrefixWidth) {
    // The explicit length 3 keeps the leading zero byte. 200 exceeds what any of the three
    // prefixes holds, so that length spills into continuation bytes.
    const std::vector<std::string> values = {"", "a", "custom-key", std::string(200, 'x'),
                                             std::string("\x00\xff\x7f", 3)};
    for (unsigned prefix : {3u, 5u, 7u}) {
        for (bool huffman : {false, true}) {
            for (const std::string& v : values) {
                SCOPED_TRACE(testing::Message() << prefix << " " << huffman << " " << v.size());
                const ByteSpan in(v.data(), v.size());
                std::vector<uint8_t> buf(string_literal_max_size(in));
                // Bits above the Huffman flag belong to the caller and must survive the write:
                // prefix 3 gives 0xf0, 5 gives 0xc0, and 7 gives 0, as 0xff << 8 leaves an empty
                // low byte.
                const uint8_t pattern = uint8_t(0xff << (prefix + 1));
                const size_t n = write_string_literal(buf.data(), in, prefix, pattern, huffman);
                ASSERT_LE(n, buf.size());
                EXPECT_EQ(buf[0] & pattern, pattern);
                // Huffman only where it is shorter.
                const bool coded = (buf[0] >> prefix) & 1;
                EXPECT_EQ(coded, huffman && !v.empty() && huffman_encoded_length(in) < v.size());
                const uint8_t* p = buf.data();
                StringLiteral s;
                ASSERT_EQ(read_string_literal(p, buf.data() + n, prefix, s), Error::Ok);
                EXPECT_EQ(p, buf.data() + n);
                // The extra byte keeps the vector non-empty when the bound is zero.
                std::vector<uint8_t> out(string_literal_decoded_max(s) + 1);
                size_t len = 0;
                ASSERT_EQ(decode_string_literal(s, out.data(), &len), Error::Ok);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), len), v);
                // Every proper prefix must report Truncated and leave the cursor at the start, so
                // a caller can retry once more bytes arrive.
                for (size_t cut = 0; cut < n; cut++) {
                    const uint8_t* q = buf.data();
                    EXPECT_EQ(read_string_literal(q, buf.data() + cut, prefix, s),
                              Error::Truncated);
                    EXPECT_EQ(q, buf.data());
                }
                // A length above the caller's bound is TooLarge even before
                // the bytes arrive.
                if (v.size() > 1) {
                    const uint8_t* q = buf.data();
                    // The last argument is the bound, here 0. Dropping one byte leaves the length
                    // readable, so the input is both too long and cut, and TooLarge must win.
                    EXPECT_EQ(read_string_literal(q, buf.data() + n - 1, prefix, s, 0),
                              Error::TooLarge);
                }
            }
        }
    }
}

TEST(StringLiteral, HuffmanErrorsAreInvalidPadding) {
    // 'a' (00011) then padding with a zero bit; then EOS inside.
    for (const std::vector<uint8_t>& bad :
         {std::vector<uint8_t>{0x81, 0x1e}, std::vector<uint8_t>{0x84, 0xff, 0xff, 0xff, 0xff}}) {
        const uint8_t* p = bad.data();
        StringLiteral s;
        // Reading only frames the literal: 0x81 is the Huffman flag plus length 1, 0x84 the flag
        // plus length 4. The bad code bits surface in the decode.
        ASSERT_EQ(read_string_literal(p, bad.data() + bad.size(), 7, s), Error::Ok);
        std::vector<uint8_t> out(string_literal_decoded_max(s) + 1);
        size_t len = 0;
        EXPECT_EQ(decode_string_literal(s, out.data(), &len), Error::InvalidPadding);
    }
}
