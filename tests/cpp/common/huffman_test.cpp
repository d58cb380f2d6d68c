// The Huffman coder against plain references that go a bit at a time
// straight from the code list (RFC 7541 Appendix B): random inputs of every
// shape the word-at-a-time paths treat differently (lengths around the
// 8-byte steps, codes too long to join four at a time, limits that cut the
// coding anywhere), and random coded input, valid or not.
#include "common/huffman.h"
#include "common/huffman_code.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace velk;

namespace {

ByteSpan span(const std::string& s) {
    return ByteSpan(s.data(), s.size());
}

// Each byte's code, most significant bit first, then ones up to a byte.
std::string reference_encode(const std::string& in) {
    std::string out;
    unsigned acc = 0, n = 0;
    auto put = [&](unsigned bit) {
        acc = acc << 1 | bit;
        if (++n == 8) {
            out.push_back(char(acc));
            acc = n = 0;
        }
    };
    for (char c : in) {
        const HuffmanCode& code = kHuffmanCodes[uint8_t(c)];
        for (int i = code.bits - 1; i >= 0; i--)
            put((code.code >> i) & 1);
    }
    while (n)
        put(1);
    return out;
}

// Reads bits one at a time until they spell a code. The rules of RFC 7541
// §5.2: EOS is an error, and the input may end inside a code only on at most
// 7 bits, all ones. Output beyond `cap` is TooLong, at the symbol that
// overflows.
Error reference_decode(const std::string& in, size_t cap, std::string* out) {
    static const std::map<std::pair<int, uint32_t>, int> codes = [] {
        std::map<std::pair<int, uint32_t>, int> m;
        for (int s = 0; s < 257; s++)
            m[{kHuffmanCodes[s].bits, kHuffmanCodes[s].code}] = s;
        return m;
    }();
    out->clear();
    uint32_t code = 0;
    int len = 0;
    bool all_ones = true;
    for (char byte : in) {
        for (int i = 7; i >= 0; i--) {
            const unsigned bit = (uint8_t(byte) >> i) & 1;
            code = code << 1 | bit;
            len++;
            all_ones = all_ones && bit;
            const auto it = codes.find({len, code});
            if (it == codes.end()) continue;
            if (it->second == 256) return Error::InvalidPadding;
            if (out->size() == cap) return Error::TooLong;
            out->push_back(char(it->second));
            code = 0;
            len = 0;
            all_ones = true;
        }
    }
    return len <= 7 && all_ones ? Error::Ok : Error::InvalidPadding;
}

// Random input of one of several shapes.
std::string random_input(std::mt19937& rng) {
    static const std::string header_chars =
        "abcdefghijklmnopqrstuvwxyz0123456789-_./:;=,?&% ()*+ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const size_t n = rng() % 4 == 0 ? rng() % 24 : rng() % 300;
    std::string s;
    const unsigned shape = rng() % 4;
    for (size_t i = 0; i < n; i++) {
        switch (shape) {
        case 0: // any byte
            s.push_back(char(rng() & 0xff));
            break;
        case 1: // header text
            s.push_back(header_chars[rng() % header_chars.size()]);
            break;
        case 2: // text with a rare byte (codes of 20 to 30 bits) now and then
            s.push_back(rng() % 8 ? header_chars[rng() % header_chars.size()] : char(rng() % 32));
            break;
        default: // runs of one byte
            s.append(rng() % 12, char(rng() & 0xff));
            break;
        }
    }
    return s;
}

} // namespace

TEST(Huffman, EncoderMatchesTheBitByBitReference) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 3000; round++) {
        const std::string in = random_input(rng);
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << in.size() << " bytes");
        const std::string want = reference_encode(in);
        ASSERT_EQ(huffman_encoded_length(span(in)), want.size());
        std::string got(want.size(), '\0');
        ASSERT_EQ(huffman_encode(span(in), reinterpret_cast<uint8_t*>(got.data())), want.size());
        EXPECT_EQ(got, want);
        // Every limit: the coding when it fits, 0 when not; nothing written
        // past the limit either way.
        const size_t limits[] = {0,
                                 1,
                                 want.size() / 2,
                                 want.size() - (want.size() > 0),
                                 want.size(),
                                 want.size() + 1,
                                 want.size() + 9,
                                 in.size()};
        for (size_t limit : limits) {
            std::string buf(limit + 16, '\x5a');
            const size_t n =
                huffman_encode_within(span(in), reinterpret_cast<uint8_t*>(buf.data()), limit);
            if (want.size() <= limit) {
                ASSERT_EQ(n, want.size()) << "limit " << limit;
                EXPECT_EQ(buf.substr(0, n), want) << "limit " << limit;
            } else {
                ASSERT_EQ(n, 0u) << "limit " << limit;
            }
            EXPECT_EQ(buf.substr(limit), std::string(16, '\x5a')) << "limit " << limit;
        }
    }
}

TEST(Huffman, DecoderMatchesTheBitByBitReference) {
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; round++) {
        // Valid codings, the same cut short or with a byte changed, and
        // random bytes (mostly invalid).
        std::string in = reference_encode(random_input(rng));
        const unsigned damage = rng() % 4;
        if (damage == 1 && !in.empty()) in.resize(rng() % in.size());
        if (damage == 2 && !in.empty()) in[rng() % in.size()] = char(rng() & 0xff);
        if (damage == 3) {
            in.resize(rng() % 64);
            for (char& c : in)
                c = char(rng() % 3 ? 0xff : rng() & 0xff);
        }
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << in.size() << " bytes");
        const size_t max = huffman_decoded_max(in.size());
        std::string want;
        const Error want_err = reference_decode(in, max, &want);
        size_t len = 0;
        ASSERT_EQ(huffman_decode(span(in), nullptr, 0, &len), want_err);
        if (want_err == Error::Ok) {
            EXPECT_EQ(len, want.size());
        }
        // Writing, with room for everything and with room for less.
        for (size_t cap : {max, want.size(), want.size() / 2, want.size() - (want.size() > 0)}) {
            std::string expect;
            const Error expect_err = reference_decode(in, cap, &expect);
            std::string out(cap + 16, '\x5a');
            size_t n = 0;
            ASSERT_EQ(huffman_decode(span(in), reinterpret_cast<uint8_t*>(out.data()), cap, &n),
                      expect_err)
                << "cap " << cap;
            if (expect_err == Error::Ok) {
                ASSERT_EQ(n, expect.size()) << "cap " << cap;
                EXPECT_EQ(out.substr(0, n), expect) << "cap " << cap;
            }
            EXPECT_EQ(out.substr(cap), std::string(16, '\x5a')) << "cap " << cap;
        }
    }
}
