// ReorderBuffer: in-order pieces, pieces ahead of a gap, overlaps and
// retransmissions (held bytes are never overwritten), taking, and a large
// number of small pieces in every order.
#include "quic/reorder_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace velk;

namespace {

// Feeds pieces of a byte stream to a reorder buffer and checks what becomes readable at its front.
// add stores a piece and reports whether the readable end moved, readable copies the bytes
// available without a gap, and reorder_take consumes them. Offsets are absolute stream positions,
// so they keep counting up after bytes are taken.
std::string readable(const ReorderBuffer& b) {
    const ByteSpan s = reorder_readable(b);
    return std::string(reinterpret_cast<const char*>(s.ptr), s.len);
}

// EXPECT is used because gtest's ASSERT macros need a function returning void.
bool add(ReorderBuffer& b, uint64_t offset, const std::string& s) {
    bool advanced = false;
    EXPECT_EQ(reorder_add(b, offset, ByteSpan(s.data(), s.size()), &advanced), Error::Ok);
    return advanced;
}

// Since 7 and 26 share no factor, 26 neighbouring positions give 26 different letters, and i / 26
// shifts the next block: positions 0, 1 and 26 give a, h and b. A piece stored a little off its
// place therefore shows up in the comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (i * 7 + i / 26) % 26);
    return s;
}

} // namespace

TEST(ReorderBuffer, PiecesInAndOutOfOrder) {
    // Upper case marks bytes that arrived first. With EF at 4 and IJ at 8, the piece at 2 supplies
    // only cd, gh and kl, and the result keeps the capitals.
    struct Piece {
        uint64_t offset;
        std::string data;
        bool advances;
        const char* readable;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
    } cases[] = {
        {"in order", {{0, "abc", true, "abc"}, {3, "def", true, "abcdef"}}},
        {"a gap filled", {{3, "def", false, ""}, {6, "g", false, ""}, {0, "abc", true, "abcdefg"}}},
        {"duplicates and stale bytes",
         {{0, "abc", true, "abc"}, {0, "abc", false, "abc"}, {1, "bcd", true, "abcd"}}},
        {"held bytes are kept, only the gaps are taken",
         {{4, "EF", false, ""},
          {8, "IJ", false, ""},
          {2, "cdefghijkl", false, ""},
          {0, "ab", true, "abcdEFghIJkl"}}},
        {"empty pieces", {{5, "", false, ""}, {0, "", false, ""}, {0, "a", true, "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReorderBuffer b;
        for (const auto& p : c.pieces) {
            EXPECT_EQ(add(b, p.offset, p.data), p.advances) << p.offset;
            EXPECT_EQ(readable(b), p.readable) << p.offset;
        }
    }
}

TEST(ReorderBuffer, TakingMovesTheStartAndKeepsHeldBytes) {
    ReorderBuffer b;
    add(b, 0, "hello");
    add(b, 8, "XYZ");
    reorder_take(b, 3);
    EXPECT_EQ(b.start, 3u);
    EXPECT_EQ(readable(b), "lo");
    // Fills positions 5 to 7, which joins "lo" to the XYZ held at 8. Those 8 readable bytes run
    // from 3 to 10, so the next take leaves the start at 11.
    add(b, 5, "abc");
    EXPECT_EQ(readable(b), "loabcXYZ");
    reorder_take(b, 8);
    EXPECT_EQ(readable(b), "");
    EXPECT_EQ(b.held, 0u);
    // The storage is reused from position 0 once everything was taken.
    EXPECT_EQ(b.head, 0u);
    add(b, 12, "q");
    add(b, 11, "p");
    EXPECT_EQ(readable(b), "pq");
}

TEST(ReorderBuffer, ManySmallPiecesInAnyOrder) {
    const std::string body = pattern(20000);
    struct Order {
        const char* name;
        std::vector<size_t> starts;
    };
    std::vector<size_t> forward, backward, odd_then_even, shuffled;
    for (size_t i = 0; i < body.size(); i += 3)
        forward.push_back(i);
    backward.assign(forward.rbegin(), forward.rend());
    // Offset 0 comes only after the whole first half, so thousands of separate pieces are held
    // before anything is readable; each later piece then closes a gap.
    for (size_t i = 3; i < body.size(); i += 6)
        odd_then_even.push_back(i);
    for (size_t i = 0; i < body.size(); i += 6)
        odd_then_even.push_back(i);
    shuffled = forward;
    // The fixed seed repeats the same order on every run with a given standard library.
    std::mt19937 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const Order& o :
         {Order{"forward", forward}, Order{"backward", backward},
          Order{"every other first", odd_then_even}, Order{"shuffled", shuffled}}) {
        SCOPED_TRACE(o.name);
        ReorderBuffer b;
        std::string got;
        for (size_t k = 0; k < o.starts.size(); k++) {
            const size_t at = o.starts[k];
            // 20000 is not a multiple of 3, so the piece at 19998 has only two bytes; substr cuts
            // it short.
            add(b, at, body.substr(at, 3));
            // The reader takes what is readable now and then.
            if (k % 97 == 0) {
                got += readable(b);
                reorder_take(b, reorder_readable(b).len);
            }
        }
        got += readable(b);
        EXPECT_EQ(got, body);
        // The last readable bytes were copied but not taken, so held counts only bytes waiting
        // behind a gap.
        EXPECT_EQ(b.held, 0u);
        EXPECT_EQ(b.contiguous, body.size());
        // Storage stays within a small multiple of the stream's span.
        EXPECT_LE(b.bytes.cap, 4 * body.size());
    }
}
