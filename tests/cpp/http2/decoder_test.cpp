// HPACK decoder: table behaviour, size updates, limits and malformed blocks.
#include "common/huffman.h"
#include "hpack_test_util.h"
#include "http2/hpack_encoder.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace hpack_test;

namespace {

struct Decoder {
    HpackDecoder d;
    explicit Decoder(uint32_t size = 4096) { EXPECT_EQ(hpack_decoder_init(d, size), Error::Ok); }
    ~Decoder() { hpack_decoder_free(d); }
    Error run(const std::string& hexblock, Fields* out = nullptr) {
        return decode(d, unhex(hexblock), out);
    }
};

// A literal-with-indexing block for name/value of the given lengths.
std::string indexed_literal(const std::string& name, const std::string& value) {
    std::string out(1, '\x40');
    out.push_back(char(name.size()));
    out += name;
    out.push_back(char(value.size()));
    out += value;
    return out;
}

std::string tohex(const std::string& s) {
    return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

} // namespace

TEST(HpackDecoder, EmptyBlockGivesNoFields) {
    Decoder d;
    Fields f{{"x", "y"}};
    EXPECT_EQ(d.run("", &f), Error::Ok);
    EXPECT_TRUE(f.empty());
}

TEST(HpackDecoder, IndexingAndDynamicIndexSpace) {
    Decoder d;
    EXPECT_EQ(d.run(tohex(indexed_literal("k", "v"))), Error::Ok);
    Fields f;
    EXPECT_EQ(d.run("be", &f), Error::Ok); // 62: the newest entry
    EXPECT_EQ(f, (Fields{{"k", "v"}}));
    EXPECT_EQ(d.run("bf"), Error::CompressionError); // 63: beyond the table
    EXPECT_EQ(d.run(tohex(indexed_literal("k2", "v2"))), Error::Ok);
    EXPECT_EQ(d.run("bebf", &f), Error::Ok);
    EXPECT_EQ(f, (Fields{{"k2", "v2"}, {"k", "v"}}));
    // Literal with an indexed dynamic name (index 63 = "k"), never indexed.
    EXPECT_EQ(d.run("1f30"
                    "0178",
                    &f),
              Error::Ok);
    EXPECT_EQ(f, (Fields{{"k", "x"}}));
}

TEST(HpackDecoder, MalformedBlocksAreCompressionErrors) {
    const char* cases[] = {
        "80",                             // indexed field, index 0
        "ff00",                           // index 127 with an empty table
        "c0",                             // index 64
        "41",                             // literal name index 1, value missing
        "4005",                           // literal name length 5, nothing follows
        "400161",                         // name "a", value length missing
        "40016105616263",                 // value length 5, 3 bytes left
        "0f",                             // name index prefix cut off
        "0f2f",                           // name index 62 with an empty table
        "0081180161",                     // Huffman name: padding with zero bits
        "0081ff0161",                     // Huffman name: 8 one bits of padding
        "0084fffffffc0161",               // Huffman name containing EOS
        "ff8080808080808080808080808001", // index overflowing 64 bits
        "827f",                           // a lone prefix byte of an overflowing value
        "003f",                           // literal name length prefix cut off
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        Decoder d;
        EXPECT_EQ(d.run(c), Error::CompressionError);
    }
}

TEST(HpackDecoder, TableSizeUpdates) {
    {
        Decoder d; // two updates at the start are fine, one after a field is not
        EXPECT_EQ(d.run("3fe11f"
                        "20"
                        "82"),
                  Error::Ok);
        EXPECT_EQ(d.run("82"
                        "20"),
                  Error::CompressionError);
    }
    {
        Decoder d;                                           // above the advertised 4096
        EXPECT_EQ(d.run("3fe21f"), Error::CompressionError); // 4097
        Decoder d2;
        EXPECT_EQ(d2.run("3fe11f"), Error::Ok); // exactly 4096
    }
    {
        Decoder d; // size 0 empties the table; later insertions leave it empty
        EXPECT_EQ(d.run(tohex(indexed_literal("a", "b"))), Error::Ok);
        EXPECT_EQ(d.d.table.count, 1u);
        Fields f;
        std::string blk = "20";
        blk.append(tohex(indexed_literal("c", "d")));
        EXPECT_EQ(d.run(blk, &f), Error::Ok);
        EXPECT_EQ(f, (Fields{{"c", "d"}}));
        EXPECT_EQ(d.d.table.count, 0u);
        EXPECT_EQ(d.d.table.size, 0u);
        EXPECT_EQ(d.run("be"), Error::CompressionError);
    }
    {
        Decoder d; // shrinking evicts the oldest entries first
        EXPECT_EQ(d.run(tohex(indexed_literal("a", "1") + indexed_literal("b", "2"))), Error::Ok);
        EXPECT_EQ(d.d.table.size, 68u);
        EXPECT_EQ(d.run("3f0f"), Error::Ok); // 46: room for one entry
        EXPECT_EQ(table_entries(d.d.table), (Fields{{"b", "2"}}));
    }
}

// RFC 7541 §4.2: after the advertised size drops below the current maximum,
// the next block must open with a size update within the new limit.
TEST(HpackDecoder, LoweredSettingRequiresSizeUpdate) {
    Decoder d;
    EXPECT_EQ(d.run(tohex(indexed_literal("a", "b"))), Error::Ok);
    EXPECT_EQ(hpack_decoder_set_allowed_max(d.d, 100), Error::Ok);
    EXPECT_EQ(hpack_decoder_set_allowed_max(d.d, 5000), Error::TooLarge);
    {
        Decoder copy;
        EXPECT_EQ(hpack_decoder_set_allowed_max(copy.d, 100), Error::Ok);
        EXPECT_EQ(copy.run("82"), Error::CompressionError);
        Decoder empty;
        EXPECT_EQ(hpack_decoder_set_allowed_max(empty.d, 100), Error::Ok);
        EXPECT_EQ(empty.run(""), Error::CompressionError);
    }
    EXPECT_EQ(d.run("3f46"
                    "82"),
              Error::CompressionError); // 101 > 100
    Decoder d2;
    EXPECT_EQ(hpack_decoder_set_allowed_max(d2.d, 100), Error::Ok);
    EXPECT_EQ(d2.run("3f45"
                     "82"),
              Error::Ok);               // 100
    EXPECT_EQ(d2.run("82"), Error::Ok); // no longer required
}

TEST(HpackDecoder, OversizedEntryEmptiesTableButIsDelivered) {
    Decoder d(64);
    EXPECT_EQ(d.run(tohex(indexed_literal("a", "b"))), Error::Ok);
    const std::string big(40, 'x');
    Fields f;
    EXPECT_EQ(d.run(tohex(indexed_literal("n", big)), &f), Error::Ok);
    EXPECT_EQ(f, (Fields{{"n", big}}));
    EXPECT_EQ(d.d.table.count, 0u);
    EXPECT_EQ(d.d.table.size, 0u);
}

// Entries whose bytes wrap around the end of the byte ring read back whole.
TEST(HpackDecoder, RingWrapKeepsEntriesIntact) {
    Decoder d(256);
    for (int i = 0; i < 200; i++) {
        std::string name(1, 'n');
        name.append(std::to_string(i));
        const std::string value(size_t(i % 37), char('a' + i % 26));
        Fields f;
        std::string blk = tohex(indexed_literal(name, value));
        blk.append("be");
        ASSERT_EQ(d.run(blk, &f), Error::Ok);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[1], std::make_pair(name, value));
        uint64_t sum = 0;
        for (const auto& [n, v] : table_entries(d.d.table))
            sum += n.size() + v.size() + 32;
        EXPECT_EQ(sum, d.d.table.size);
        EXPECT_LE(d.d.table.size, 256u);
    }
}

// A name reference to the entry that the insertion itself evicts (RFC 7541 §4.4).
TEST(HpackDecoder, InsertionMayEvictTheReferencedName) {
    Decoder d(64);
    EXPECT_EQ(d.run(tohex(indexed_literal("abcd", "1"))), Error::Ok); // size 37
    Fields f;
    EXPECT_EQ(d.run("7e"
                    "0132",
                    &f),
              Error::Ok); // name index 62, value "2"
    EXPECT_EQ(f, (Fields{{"abcd", "2"}}));
    EXPECT_EQ(table_entries(d.d.table), (Fields{{"abcd", "2"}}));
}

TEST(HpackDecoder, HeaderListSizeLimit) {
    // One literal field of name "x" whose value brings the list to `total`.
    auto block = [](uint64_t total) {
        ByteBuffer out;
        const std::string value(size_t(total - 32 - 1), 'v');
        EXPECT_EQ(encode_header_field(out, span(std::string("x")), span(value)), Error::Ok);
        return std::string(reinterpret_cast<char*>(out.data), out.len);
    };
    Decoder d;
    Fields f;
    EXPECT_EQ(decode(d.d, block(65536), &f), Error::Ok);
    EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(decode(d.d, block(65537)), Error::MessageTooLong);
    // Many small indexed fields add up the same way: 7 + 3 + 32 = 42 per ":method GET".
    Decoder d2;
    std::string many(65536 / 42, '\x82');
    EXPECT_EQ(decode(d2.d, many), Error::Ok);
    many.push_back('\x82');
    EXPECT_EQ(decode(d2.d, many), Error::MessageTooLong);
}

// Fields of a block stay correct even though the arena grows (and moves) many
// times while it is decoded.
TEST(HpackDecoder, SpansSurviveArenaGrowth) {
    Decoder d;
    std::string block;
    Fields want;
    for (int i = 0; i < 300; i++) {
        std::string n("name-");
        n.append(std::to_string(i));
        const std::string v(size_t(50 + i % 50), char('a' + i % 26));
        block.push_back('\0');
        block.push_back(char(n.size()));
        block += n;
        // Huffman-code every other value.
        if (i % 2) {
            std::string h(huffman_encoded_length(span(v)), '\0');
            huffman_encode(span(v), reinterpret_cast<uint8_t*>(h.data()));
            block.push_back(char(0x80 | h.size()));
            block += h;
        } else {
            block.push_back(char(v.size()));
            block += v;
        }
        want.emplace_back(n, v);
    }
    Fields f;
    ASSERT_EQ(decode(d.d, block, &f), Error::Ok);
    EXPECT_EQ(f, want);
}

// Every truncation of a valid block fails cleanly or decodes a prefix.
TEST(HpackDecoder, TruncationsNeverMisbehave) {
    const std::string full = unhex("828684418cf1e3c2e5f23a6ba0ab90f4ff"
                                   "58086e6f2d6361636865");
    for (size_t cut = 0; cut < full.size(); cut++) {
        Decoder d;
        Error e = decode(d.d, full.substr(0, cut));
        EXPECT_TRUE(e == Error::Ok || e == Error::CompressionError) << cut;
    }
}
