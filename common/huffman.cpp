// Huffman coding over 64-bit accumulators. Decoding: one table lookup per one
// or two codes within 12 bits, eight input bytes loaded at a time while that
// many remain, a walk of the code tree for longer codes and for the end of the
// input. Encoding: the codes of four input bytes joined into one run of bits
// and eight output bytes stored at a time while they fit the caller's limit.
// Tree and tables are computed at compile time from the code list.
#include "common/huffman.h"

#include "common/huffman_code.h"

#include <array>
#include <bit>
#include <cstring>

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

// For every kPairBits-bit prefix, packed in 32 bits: the one or two symbols
// whose codes it starts with, when they fit in it (bits 8..15 and 16..23),
// how many (bits 24..31; 0: the first code is longer than kPairBits) and the
// bits they take (bits 0..7). Twelve bits hold two codes of the common
// characters (5 to 6 bits) and one of nearly all printable ASCII.
constexpr int kPairBits = 12;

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

constexpr std::array<uint32_t, 1 << kPairBits> build_pairs() {
    std::array<uint32_t, 1 << kPairBits> t{};
    for (int v = 0; v < (1 << kPairBits); v++) {
        int len1 = 0, len2 = 0;
        const int s1 = symbol_at(v, 0, &len1);
        if (s1 < 0) continue;
        uint32_t p = uint32_t(len1) | uint32_t(s1) << 8 | 1u << 24;
        const int s2 = symbol_at(v, len1, &len2);
        if (s2 >= 0) p = uint32_t(len1 + len2) | uint32_t(s1) << 8 | uint32_t(s2) << 16 | 2u << 24;
        t[size_t(v)] = p;
    }
    return t;
}

constexpr std::array<uint32_t, 1 << kPairBits> kPairs = build_pairs();

inline unsigned pair_bits(uint32_t p) {
    return p & 0xff;
}
inline unsigned pair_count(uint32_t p) {
    return p >> 24;
}

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline void store_be64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Per input byte, packed in 64 bits: its code (bits 32..61) and the code's
// length (bits 0..7).
constexpr std::array<uint64_t, 256> build_codes() {
    std::array<uint64_t, 256> t{};
    for (int c = 0; c < 256; c++)
        t[size_t(c)] = uint64_t(kHuffmanCodes[c].code) << 32 | kHuffmanCodes[c].bits;
    return t;
}

constexpr std::array<uint64_t, 256> kCodes = build_codes();

} // namespace

// Bits are read from a 64-bit accumulator, most significant first. One or
// two codes within kPairBits bits come from one table lookup; longer codes,
// and the last bits of the input, walk the tree a bit at a time.
// RFC 7541 §5.2: the input may end inside a code only on at most 7 bits, all
// ones (a prefix of EOS); EOS itself is an error.
//
// While eight input bytes remain (and, writing, eight bytes of room), the
// accumulator is topped up to at least 56 bits with one load, and four
// lookups follow without checks: each takes at most 12 bits and writes two
// bytes. The bits below the `nbits` valid ones are then copies of the input
// that follows, in place, so the byte-at-a-time refill ORs identical bits.
template <bool Write>
static Error decode(ByteSpan in, uint8_t* out, size_t out_cap, size_t* out_len) {
    uint64_t acc = 0; // unread bits, left-aligned
    unsigned nbits = 0;
    const uint8_t* p = in.ptr;
    const uint8_t* const end = in.ptr + in.len;
    size_t n = 0;
    for (;;) {
        while (end - p >= 8 && (!Write || out_cap - n >= 8)) {
            acc |= load_be64(p) >> nbits;
            p += (63 - nbits) >> 3;
            nbits |= 56;
            int k = 0;
            for (; k < 4; k++) {
                const uint32_t pr = kPairs[acc >> (64 - kPairBits)];
                if (pair_count(pr) == 0) break; // a longer code: the tree below
                if (Write) {
                    out[n] = uint8_t(pr >> 8);
                    out[n + 1] = uint8_t(pr >> 16);
                }
                n += pair_count(pr);
                acc <<= pair_bits(pr);
                nbits -= pair_bits(pr);
            }
            if (k < 4) break;
        }
        while (nbits <= 56 && p < end) {
            acc |= uint64_t(*p++) << (56 - nbits);
            nbits += 8;
        }
        if (nbits == 0) break;
        const uint32_t pr = kPairs[acc >> (64 - kPairBits)];
        if (pair_count(pr) != 0 && pair_bits(pr) <= nbits) {
            if (Write) {
                if (n + pair_count(pr) > out_cap) return Error::TooLong;
                out[n] = uint8_t(pr >> 8);
                if (pair_count(pr) == 2) out[n + 1] = uint8_t(pr >> 16);
            }
            n += pair_count(pr);
            acc <<= pair_bits(pr);
            nbits -= pair_bits(pr);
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

// Pending bits sit right-aligned in a 64-bit accumulator (the bits above
// them are stale). Four codes joined take at most 56 bits for nearly all
// text; with fewer than 8 bits pending they fit, and after each step the
// whole bytes go out in one 8-byte store, which the loop keeps inside the
// limit. Four codes longer than that go one code (at most 30 bits) per step;
// the last bytes, byte-wise.
size_t huffman_encode_within(ByteSpan in, uint8_t* out, size_t limit) {
    const uint8_t* p = in.ptr;
    const uint8_t* const end = in.ptr + in.len;
    uint8_t* o = out;
    uint8_t* const o_end = out + limit;
    uint64_t acc = 0;
    unsigned pending = 0;
    while (end - p >= 4 && o_end - o >= 8) {
        const uint64_t c0 = kCodes[p[0]], c1 = kCodes[p[1]], c2 = kCodes[p[2]], c3 = kCodes[p[3]];
        const unsigned b1 = unsigned(c1 & 0xff), b3 = unsigned(c3 & 0xff);
        const unsigned b23 = unsigned(c2 & 0xff) + b3;
        const unsigned b0 = unsigned(c0 & 0xff);
        const unsigned bits = b0 + b1 + b23;
        if (bits > 56) {
            // A byte with a long code among them: the first byte alone.
            acc = acc << b0 | c0 >> 32;
            pending += b0;
            store_be64(o, acc << (64 - pending));
            o += pending >> 3;
            pending &= 7;
            p++;
            continue;
        }
        const uint64_t j01 = (c0 >> 32) << b1 | c1 >> 32;
        const uint64_t j23 = (c2 >> 32) << b3 | c3 >> 32;
        acc = acc << bits | j01 << b23 | j23;
        pending += bits;
        store_be64(o, acc << (64 - pending));
        o += pending >> 3;
        pending &= 7;
        p += 4;
    }
    for (; p < end; p++) {
        const uint64_t c = kCodes[*p];
        acc = acc << (c & 0xff) | c >> 32;
        pending += unsigned(c & 0xff);
        while (pending >= 8) {
            if (o == o_end) return 0;
            pending -= 8;
            *o++ = uint8_t(acc >> pending);
        }
    }
    // Pad the last byte with ones (the most significant bits of EOS).
    if (pending > 0) {
        if (o == o_end) return 0;
        *o++ = uint8_t((acc << (8 - pending)) | (0xffu >> pending));
    }
    return size_t(o - out);
}

size_t huffman_encode(ByteSpan in, uint8_t* out) {
    return huffman_encode_within(in, out, huffman_encoded_length(in));
}

} // namespace velk
