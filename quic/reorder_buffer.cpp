// Out-of-order byte reassembly in one linear buffer with a held-byte bitmap.
#include "quic/reorder_buffer.h"

#include <cstdlib>
#include <cstring>

namespace velk {

namespace {

// Offsets beyond `start` that can be addressed at all.
constexpr uint64_t kMaxSpan = uint64_t(1) << 40;

bool bit_at(const uint64_t* w, size_t i) {
    return (w[i >> 6] >> (i & 63)) & 1;
}

// The first position in [from, to) whose bit equals `value`; `to` when none.
size_t scan(const uint64_t* w, size_t from, size_t to, bool value) {
    size_t i = from;
    while (i < to) {
        uint64_t word = w[i >> 6];
        if (!value) word = ~word;
        word >>= (i & 63);
        if (word) {
            const size_t at = i + size_t(__builtin_ctzll(word));
            return at < to ? at : to;
        }
        i = (i | 63) + 1;
    }
    return to;
}

// Sets (or clears) the bits of [from, to).
void fill(uint64_t* w, size_t from, size_t to, bool value) {
    while (from < to) {
        const size_t bit = from & 63;
        const size_t n = to - from < 64 - bit ? to - from : 64 - bit;
        const uint64_t mask = (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << bit;
        if (value)
            w[from >> 6] |= mask;
        else
            w[from >> 6] &= ~mask;
        from += n;
    }
}

// Moves every bit down by `shift` positions (bits below `shift` are clear).
void shift_down(uint64_t* w, size_t words, size_t shift) {
    const size_t word_shift = shift >> 6, bit_shift = shift & 63;
    for (size_t i = 0; i < words; i++) {
        const size_t src = i + word_shift;
        uint64_t v = 0;
        if (src < words) {
            v = w[src] >> bit_shift;
            if (bit_shift && src + 1 < words) v |= w[src + 1] << (64 - bit_shift);
        }
        w[i] = v;
    }
}

// Moves the unread bytes (and their bits) to position 0.
void compact(ReorderBuffer& b) {
    if (b.head == 0) return;
    const size_t live = b.bytes.len - b.head;
    if (live) std::memmove(b.bytes.data, b.bytes.data + b.head, live);
    if (b.bits && b.held) shift_down(b.bits, b.bit_words, b.head);
    b.bytes.len = live;
    b.head = 0;
}

// Makes sure position `end` fits, compacting first when that helps.
bool make_room(ReorderBuffer& b, size_t end) {
    if (end <= b.bytes.cap) return true;
    const size_t head = b.head;
    compact(b);
    end -= head;
    if (end <= b.bytes.cap) return true;
    size_t cap = b.bytes.cap ? b.bytes.cap * 2 : 4096;
    if (cap < end) cap = end;
    return buffer_reserve(b.bytes, cap - b.bytes.len);
}

bool make_bits(ReorderBuffer& b) {
    const size_t words = (b.bytes.cap + 63) / 64;
    if (words <= b.bit_words) return true;
    void* p = std::realloc(b.bits, words * sizeof(uint64_t));
    if (!p) return false;
    b.bits = static_cast<uint64_t*>(p);
    std::memset(b.bits + b.bit_words, 0, (words - b.bit_words) * sizeof(uint64_t));
    b.bit_words = words;
    return true;
}

} // namespace

ReorderBuffer::~ReorderBuffer() {
    std::free(bits);
}

Error reorder_add(ReorderBuffer& b, uint64_t offset, ByteSpan data, bool* advanced) {
    *advanced = false;
    const uint64_t end = offset + data.len;
    if (data.len == 0 || end <= b.contiguous) return Error::Ok;
    if (offset < b.contiguous) {
        data = data.from(size_t(b.contiguous - offset));
        offset = b.contiguous;
    }
    if (end - b.start > kMaxSpan) return Error::OutOfMemory;
    if (!make_room(b, b.head + size_t(end - b.start))) return Error::OutOfMemory;
    const size_t from = b.head + size_t(offset - b.start), to = b.head + size_t(end - b.start);

    if (offset == b.contiguous && b.held == 0) { // in order, nothing waiting
        std::memcpy(b.bytes.data + from, data.ptr, data.len);
        if (to > b.bytes.len) b.bytes.len = to;
        b.contiguous = end;
        *advanced = true;
        return Error::Ok;
    }
    if (!make_bits(b)) return Error::OutOfMemory;
    // Copy the runs not held yet and mark them.
    size_t at = from;
    while (at < to) {
        const size_t gap = scan(b.bits, at, to, false);
        if (gap == to) break;
        const size_t gap_end = scan(b.bits, gap, to, true);
        std::memcpy(b.bytes.data + gap, data.ptr + (gap - from), gap_end - gap);
        fill(b.bits, gap, gap_end, true);
        b.held += gap_end - gap;
        at = gap_end;
    }
    if (to > b.bytes.len) b.bytes.len = to;
    // Advance over the held run that now starts at `contiguous`.
    const size_t c = b.head + size_t(b.contiguous - b.start);
    if (c < b.bytes.len && bit_at(b.bits, c)) {
        const size_t run_end = scan(b.bits, c, b.bytes.len, false);
        fill(b.bits, c, run_end, false);
        b.held -= run_end - c;
        b.contiguous += run_end - c;
        *advanced = true;
    }
    return Error::Ok;
}

void reorder_take(ReorderBuffer& b, uint64_t n) {
    b.head += size_t(n);
    b.start += n;
    if (b.head == b.bytes.len) { // nothing left: start over at position 0
        b.head = 0;
        b.bytes.len = 0;
    } else if (b.head >= b.bytes.len - b.head) {
        compact(b); // the taken prefix outweighs what remains: moving is cheap
    }
}

void reorder_release(ReorderBuffer& b) {
    buffer_free(b.bytes);
    std::free(b.bits);
    b.bits = nullptr;
    b.bit_words = 0;
    b.head = 0;
    b.held = 0;
}

} // namespace velk
