// Huffman decoding by a nibble-driven state machine.
//
// The code's 257 leaves hang off a binary tree with 256 internal nodes; each
// internal node is a decoder state (state 0 is the root). For every state and
// every 4-bit input the table below gives the state reached after those four
// bits, whether a symbol was completed on the way (at most one can be: the
// shortest code has 5 bits), and whether the walk hit EOS. A state is an
// acceptable place to stop when its path from the root is at most 7 bits, all
// ones (RFC 7541 §5.2: padding is a prefix of EOS, shorter than 8 bits).
// The tables are computed at compile time from the code list.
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
    bool all_ones[kNodes];
};

constexpr Tree build_tree() {
    Tree t{};
    for (int n = 0; n < kNodes; n++)
        t.child[n][0] = t.child[n][1] = 0;
    t.depth[0] = 0;
    t.all_ones[0] = true;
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
                t.all_ones[next] = t.all_ones[node] && bit == 1;
            }
            node = t.child[node][bit];
        }
        t.child[node][code & 1] = int16_t(-(sym + 1));
    }
    return t;
}

enum : uint8_t { kEmit = 1, kFail = 2, kAccept = 4 };

struct Step {
    uint8_t next;
    uint8_t sym;
    uint8_t flags;
};

struct Machine {
    Step step[kNodes][16];
};

constexpr Machine build_machine() {
    const Tree t = build_tree();
    Machine m{};
    for (int s = 0; s < kNodes; s++) {
        for (int nib = 0; nib < 16; nib++) {
            int node = s;
            uint8_t flags = 0, sym = 0;
            for (int i = 3; i >= 0; i--) {
                const int c = t.child[node][(nib >> i) & 1];
                if (c < 0) {
                    const int symbol = -c - 1;
                    if (symbol == 256) {
                        flags |= kFail;
                        node = 0;
                        break;
                    }
                    flags |= kEmit;
                    sym = uint8_t(symbol);
                    node = 0;
                } else {
                    node = c;
                }
            }
            if (t.all_ones[node] && t.depth[node] <= 7) flags |= kAccept;
            m.step[s][nib] = Step{uint8_t(node), sym, flags};
        }
    }
    return m;
}

constexpr Machine kMachine = build_machine();

// The tree fills exactly 256 internal nodes only if the code list is complete.
static_assert(build_tree().depth[255] != 0, "Huffman tree must have 256 internal nodes");

} // namespace

template <bool Write>
static Error decode(ByteSpan in, uint8_t* out, size_t out_cap, size_t* out_len) {
    uint8_t state = 0;
    uint8_t flags = kAccept;
    size_t n = 0;
    for (uint64_t i = 0; i < in.len; i++) {
        const uint8_t byte = in.ptr[i];
        const Step hi = kMachine.step[state][byte >> 4];
        const Step lo = kMachine.step[hi.next][byte & 0x0f];
        if ((hi.flags | lo.flags) & kFail) return Error::InvalidPadding;
        if (hi.flags & kEmit) {
            if (Write) {
                if (n >= out_cap) return Error::TooLong;
                out[n] = hi.sym;
            }
            n++;
        }
        if (lo.flags & kEmit) {
            if (Write) {
                if (n >= out_cap) return Error::TooLong;
                out[n] = lo.sym;
            }
            n++;
        }
        state = lo.next;
        flags = lo.flags;
    }
    if (!(flags & kAccept)) return Error::InvalidPadding;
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
