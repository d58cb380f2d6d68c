// Huffman decoding over a bit accumulator: one table lookup per one or two
// codes within 12 bits, a walk of the code tree for longer codes and for the end of the
// input. Tree and table are computed at compile time from the code list.
#include "common/huffman.h"

#include "common/huffman_code.h"

#include <array>

namespace velk {
namespace {

constexpr int kNodes = 256;

struct Tree {
    // child[node][bit]: >= 0 an internal node, < 0 the leaf -(symbol + 1).
    int16_t child[kNodes][2];
    uint8_t depth[kNodes];
};

constexpr Tree build_tree() {
    Tree t{};
    for (int n = 0; n < kNodes; n++)
        t.child[n][0] = t.child[n][1] = 0;
    t.depth[0] = 0;
    int used = 1;
    for (int sym = 0; sym < 257; sym++) {
        const uint32_t code = kHuffmanCodes[sym].code;
        const int bits = kHuffmanCodes[sym].bits;
        int node = 0;
        for (int i = bits - 1; i > 0; i--) {
            const int bit = (code >> i) & 1;
            if (t.child[node][bit] == 0) {
                const int next = used++;
                t.child[node][bit] = int16_t(next);
                t.depth[next] = uint8_t(t.depth[node] + 1);
            }
            node = t.child[node][bit];
        }
        t.child[node][code & 1] = int16_t(-(sym + 1));
    }
    return t;
}

constexpr Tree kTree = build_tree();

// The tree fills exactly 256 internal nodes only if the code list is complete.
static_assert(kTree.depth[255] != 0, "Huffman tree must have 256 internal nodes");

// For every kPairBits-bit prefix: the one or two symbols whose codes it
// starts with, when they fit in it, and the bits they take (n 0: the first
// code is longer than kPairBits). Twelve bits hold two codes of the common
// characters (5 to 6 bits) and one of nearly all printable ASCII.
constexpr int kPairBits = 12;

struct Pair {
    uint8_t sym[2];
    uint8_t n;
    uint8_t bits;
};

// The symbol whose code starts `v` (kPairBits bits) at bit `from`, or -1
// when it does not fit; *len receives its length.
constexpr int symbol_at(int v, int from, int* len) {
    int node = 0;
    for (int i = from; i < kPairBits; i++) {
        const int c = kTree.child[node][(v >> (kPairBits - 1 - i)) & 1];
        if (c < 0) {
            *len = i + 1 - from;
            return -c - 1;
        }
        node = c;
    }
    return -1;
}

constexpr std::array<Pair, 1 << kPairBits> build_pairs() {
    std::array<Pair, 1 << kPairBits> t{};
    for (int v = 0; v < (1 << kPairBits); v++) {
        int len1 = 0, len2 = 0;
        const int s1 = symbol_at(v, 0, &len1);
        if (s1 < 0) continue;
        Pair p{{uint8_t(s1), 0}, 1, uint8_t(len1)};
        const int s2 = symbol_at(v, len1, &len2);
        if (s2 >= 0) {
            p.sym[1] = uint8_t(s2);
            p.n = 2;
            p.bits = uint8_t(len1 + len2);
        }
        t[size_t(v)] = p;
    }
    return t;
}

constexpr std::array<Pair, 1 << kPairBits> kPairs = build_pairs();

} // namespace

// Bits are read from a 64-bit accumulator, most significant first. One or
// two codes within kPairBits bits come from one table lookup; longer codes,
// and the last bits of the input, walk the tree a bit at a time.
// RFC 7541 §5.2: the input may end inside a code only on at most 7 bits, all
// ones (a prefix of EOS); EOS itself is an error.
template <bool Write>
static Error decode(ByteSpan in, uint8_t* out, size_t out_cap, size_t* out_len) {
    uint64_t acc = 0; // unread bits, left-aligned
    unsigned nbits = 0;
    uint64_t i = 0;
    size_t n = 0;
    for (;;) {
        while (nbits <= 56 && i < in.len) {
            acc |= uint64_t(in.ptr[i++]) << (56 - nbits);
            nbits += 8;
        }
        if (nbits == 0) break;
        const Pair pr = kPairs[acc >> (64 - kPairBits)];
        if (pr.n != 0 && pr.bits <= nbits) {
            if (Write) {
                if (n + pr.n > out_cap) return Error::TooLong;
                out[n] = pr.sym[0];
                if (pr.n == 2) out[n + 1] = pr.sym[1];
            }
            n += pr.n;
            acc <<= pr.bits;
            nbits -= pr.bits;
            continue;
        }
        unsigned len = 0;
        unsigned sym = 0;
        {
            int node = 0;
            for (;;) {
                if (len == nbits) {
                    if (nbits > 7 || acc >> (64 - nbits) != (uint64_t(1) << nbits) - 1)
                        return Error::InvalidPadding;
                    *out_len = n;
                    return Error::Ok;
                }
                const int c = kTree.child[node][(acc >> (63 - len)) & 1];
                len++;
                if (c < 0) {
                    sym = unsigned(-c - 1);
                    break;
                }
                node = c;
            }
            if (sym == 256) return Error::InvalidPadding;
        }
        if (Write) {
            if (n >= out_cap) return Error::TooLong;
            out[n] = uint8_t(sym);
        }
        n++;
        acc <<= len;
        nbits -= len;
    }
    *out_len = n;
    return Error::Ok;
}

Error huffman_decode(ByteSpan in, uint8_t* out, size_t out_cap, size_t* out_len) {
    return out ? decode<true>(in, out, out_cap, out_len) : decode<false>(in, nullptr, 0, out_len);
}

size_t huffman_encoded_length(ByteSpan in) {
    uint64_t bits = 0;
    for (uint64_t i = 0; i < in.len; i++)
        bits += kHuffmanCodes[in.ptr[i]].bits;
    return size_t((bits + 7) / 8);
}

size_t huffman_encode(ByteSpan in, uint8_t* out) {
    // Codes are at most 30 bits: with fewer than 32 bits pending, one more
    // code fits the 64-bit accumulator, and 32 bits are written at a time.
    uint64_t acc = 0; // pending bits, right-aligned (bits above them are stale)
    unsigned pending = 0;
    size_t n = 0;
    for (uint64_t i = 0; i < in.len; i++) {
        const HuffmanCode& c = kHuffmanCodes[in.ptr[i]];
        acc = (acc << c.bits) | c.code;
        pending += c.bits;
        if (pending >= 32) {
            pending -= 32;
            const uint32_t w = uint32_t(acc >> pending);
            out[n] = uint8_t(w >> 24);
            out[n + 1] = uint8_t(w >> 16);
            out[n + 2] = uint8_t(w >> 8);
            out[n + 3] = uint8_t(w);
            n += 4;
        }
    }
    while (pending >= 8) {
        pending -= 8;
        out[n++] = uint8_t(acc >> pending);
    }
    // Pad the last byte with ones (the most significant bits of EOS).
    if (pending > 0) out[n++] = uint8_t((acc << (8 - pending)) | (0xffu >> pending));
    return n;
}

} // namespace velk
