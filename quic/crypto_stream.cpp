// CRYPTO reassembly and the CRYPTO send queue.
#include "quic/crypto_stream.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace velk {

namespace {

constexpr uint64_t kWindow = kCryptoReceiveWindow;

// Copies `data` (which starts at `offset`) into the ring, or compares it with
// what the ring holds, over [from, to) (absolute offsets inside the data).
void ring_copy(CryptoRecvStream& s, uint64_t offset, ByteSpan data, uint64_t from, uint64_t to) {
    while (from < to) {
        const uint64_t at = from % kWindow;
        uint64_t n = to - from;
        if (n > kWindow - at) n = kWindow - at;
        std::memcpy(s.ring + at, data.ptr + (from - offset), n);
        from += n;
    }
}

bool ring_equal(CryptoRecvStream& s, uint64_t offset, ByteSpan data, uint64_t from, uint64_t to) {
    while (from < to) {
        const uint64_t at = from % kWindow;
        uint64_t n = to - from;
        if (n > kWindow - at) n = kWindow - at;
        if (std::memcmp(s.ring + at, data.ptr + (from - offset), n) != 0) return false;
        from += n;
    }
    return true;
}

// Every byte of [offset, end) already held must equal `data`.
bool held_bytes_agree(CryptoRecvStream& s, uint64_t offset, ByteSpan data, uint64_t end) {
    for (size_t i = 0; i < s.held->count; i++) {
        const ValueRange& r = s.held->ranges[i];
        const uint64_t lo = r.low > offset ? r.low : offset;
        const uint64_t hi = r.high + 1 < end ? r.high + 1 : end;
        if (lo < hi && !ring_equal(s, offset, data, lo, hi)) return false;
    }
    return true;
}

// Stores the bytes of [from, end) not yet held.
void store_new_bytes(CryptoRecvStream& s, uint64_t offset, ByteSpan data, uint64_t from,
                     uint64_t end) {
    uint64_t at = from;
    for (size_t i = 0; i < s.held->count && at < end; i++) {
        const ValueRange& r = s.held->ranges[i];
        if (r.high < at) continue;
        if (r.low >= end) break;
        if (r.low > at) ring_copy(s, offset, data, at, r.low);
        at = r.high + 1;
    }
    if (at < end) ring_copy(s, offset, data, at, end);
}

// Frees the ring and the held set (nothing is held).
void crypto_recv_release(CryptoRecvStream& s) {
    std::free(s.ring);
    delete s.held;
    s.ring = nullptr;
    s.held = nullptr;
}

} // namespace

Error crypto_recv_add(CryptoRecvStream& s, uint64_t offset, ByteSpan data, CryptoDeliver deliver,
                      void* ctx) {
    const uint64_t end = offset + data.len;
    if (end <= s.contiguous) return Error::Ok; // handed over already
    // RFC 9000 §7.5: data this far ahead is more than we buffer.
    if (end - s.contiguous > kWindow) return Error::CryptoBufferExceeded;
    if (s.ring && !held_bytes_agree(s, offset, data, end)) return Error::ProtocolViolation;

    if (offset > s.contiguous) {
        if (!s.ring) {
            s.ring = static_cast<uint8_t*>(std::malloc(kWindow));
            s.held = new (std::nothrow) RangeSet();
            if (!s.ring || !s.held) {
                crypto_recv_release(s);
                return Error::OutOfMemory;
            }
        }
        RangeSet after = *s.held;
        if (!range_set_add(after, offset, end - 1)) return Error::CryptoBufferExceeded;
        store_new_bytes(s, offset, data, offset, end);
        *s.held = after;
        return Error::Ok;
    }

    // Extends the contiguous run: hand the new part over straight from the frame.
    const ByteSpan fresh = data.from(s.contiguous - offset);
    s.contiguous = end;
    if (s.held && s.held->count)
        range_set_remove(*s.held, 0, end - 1); // never splits: all held > old run
    Error e = deliver(ctx, fresh);
    // Held ranges that now touch the run follow, in order.
    while (ok(e) && s.held && s.held->count && s.held->ranges[0].low <= s.contiguous) {
        const uint64_t from = s.contiguous, to = s.held->ranges[0].high + 1;
        range_set_remove_lowest(*s.held);
        s.contiguous = to;
        uint64_t at = from;
        while (ok(e) && at < to) {
            const uint64_t pos = at % kWindow;
            uint64_t n = to - at;
            if (n > kWindow - pos) n = kWindow - pos;
            e = deliver(ctx, ByteSpan(s.ring + pos, n));
            at += n;
        }
    }
    return e;
}

void crypto_recv_free(CryptoRecvStream& s) {
    crypto_recv_release(s);
    s = CryptoRecvStream{};
}

Error crypto_send_append(CryptoSendStream& s, ByteSpan bytes) {
    if (bytes.empty()) return Error::Ok;
    return buffer_append(s.data, bytes) ? Error::Ok : Error::OutOfMemory;
}

namespace {

bool resend_waits(const CryptoSendStream& s) {
    return s.resend && s.resend->count != 0;
}

void resend_forget(CryptoSendStream& s) {
    delete s.resend;
    s.resend = nullptr;
}

} // namespace

bool crypto_send_pending(const CryptoSendStream& s) {
    return resend_waits(s) || s.sent < s.data.len;
}

bool crypto_send_next(const CryptoSendStream& s, uint64_t max, uint64_t* offset, uint64_t* len) {
    if (resend_waits(s)) {
        const ValueRange& r = s.resend->ranges[0];
        const uint64_t n = r.high - r.low + 1;
        *offset = r.low;
        *len = n < max ? n : max;
        return true;
    }
    if (s.sent >= s.data.len) return false;
    const uint64_t n = s.data.len - s.sent;
    *offset = s.sent;
    *len = n < max ? n : max;
    return true;
}

void crypto_send_mark_sent(CryptoSendStream& s, uint64_t offset, uint64_t len) {
    if (len == 0) return;
    if (resend_waits(s) && !range_set_remove(*s.resend, offset, offset + len - 1))
        *s.resend = RangeSet{}; // cannot happen for the chunks crypto_send_next gives
    if (offset + len > s.sent) s.sent = offset + len;
}

void crypto_send_requeue(CryptoSendStream& s, uint64_t offset, uint64_t len) {
    if (len == 0 || offset >= s.sent) return;
    uint64_t end = offset + len;
    if (end > s.sent) end = s.sent;
    if (!s.resend) s.resend = new (std::nothrow) RangeSet();
    if (!s.resend) { // no memory to remember the range: send everything from here again
        s.sent = offset;
        return;
    }
    if (!range_set_add(*s.resend, offset, end - 1)) {
        // No room to remember the range: send everything from here again.
        range_set_remove(*s.resend, offset, ~uint64_t(0));
        s.sent = offset;
    }
}

void crypto_send_acked(CryptoSendStream& s, uint64_t offset, uint64_t len) {
    if (len == 0 || !resend_waits(s)) return;
    range_set_remove(*s.resend, offset, offset + len - 1);
}

void crypto_send_requeue_all(CryptoSendStream& s) {
    resend_forget(s);
    s.sent = 0;
}

void crypto_send_free(CryptoSendStream& s) {
    buffer_free(s.data);
    resend_forget(s);
    s.sent = 0;
}

} // namespace velk
