// The CRYPTO streams of one packet number space (RFC 9000 §19.6, §7.5).
//
// Receiving: bytes are handed to the TLS handshake in stream order as soon as
// they become contiguous; nothing already handed over is kept. Bytes that
// arrive ahead of the contiguous offset wait in a ring of
// kCryptoReceiveWindow bytes (allocated on the first such arrival), with the
// ranges held noted in a RangeSet allocated with it. Memory per space is
// therefore bounded by the window, whatever the peer sends, and is nothing
// while CRYPTO data arrives in order.
//
// Sending: the handshake bytes written for the space, the offset up to which
// they have been sent once, and the ranges to send again.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"
#include "quic/range_set.h"

#include <cstdint>

namespace velk {

// RFC 9000 §7.5: how far ahead of the contiguous offset CRYPTO data may reach.
inline constexpr uint64_t kCryptoReceiveWindow = 65536;

struct CryptoRecvStream {
    uint64_t contiguous = 0;  // every byte below was handed to the handshake
    uint8_t* ring = nullptr;  // owned; the byte at offset o sits at o % window
    RangeSet* held = nullptr; // owned, exactly when `ring` is: offsets held in
                              // the ring, all above `contiguous`
};

// Receives in-order bytes for the handshake; its error ends the frame.
using CryptoDeliver = Error (*)(void* ctx, ByteSpan in_order);

// Takes the data of one CRYPTO frame at `offset` (offset + data.len below
// 2^62, which the frame decoder guarantees). Bytes below the contiguous
// offset were handed over already and are ignored (a retransmission is never
// fed twice). Bytes that extend the contiguous run are delivered at once,
// followed by held bytes that became contiguous, in offset order. Bytes ahead
// of the run are stored, except those already held, which must be equal.
// Errors: CryptoBufferExceeded (data ending beyond contiguous + 65536, or a
// 33rd separate held range), ProtocolViolation (bytes that differ from held
// bytes at the same offset), OutOfMemory (the ring), or what `deliver`
// returns (the stream is then at the offset reached before the failure).
Error crypto_recv_add(CryptoRecvStream& s, uint64_t offset, ByteSpan data, CryptoDeliver deliver,
                      void* ctx);

// Frees the ring and forgets everything.
void crypto_recv_free(CryptoRecvStream& s);

struct CryptoSendStream {
    ByteBuffer data;   // every byte written, from offset 0
    uint64_t sent = 0; // bytes below were sent at least once
    // Owned, made by the first loss: ranges below `sent` to send again,
    // lowest first.
    RangeSet* resend = nullptr;
};

// Appends handshake bytes. Errors: OutOfMemory (nothing appended).
Error crypto_send_append(CryptoSendStream& s, ByteSpan bytes);

// Whether anything waits to be sent.
bool crypto_send_pending(const CryptoSendStream& s);

// The next chunk, of at most `max` (> 0) bytes: the lowest range to send
// again, else new bytes from `sent` on. False when nothing waits.
bool crypto_send_next(const CryptoSendStream& s, uint64_t max, uint64_t* offset, uint64_t* len);

// Notes that [offset, offset + len) went out.
void crypto_send_mark_sent(CryptoSendStream& s, uint64_t offset, uint64_t len);

// Queues [offset, offset + len) again (its packet was lost). When the resend
// set has no room (or cannot be allocated), everything from `offset` on is
// sent again instead.
void crypto_send_requeue(CryptoSendStream& s, uint64_t offset, uint64_t len);

// [offset, offset + len) was acknowledged: no longer sent again (kept in the
// resend set when removing it would need a range the set has no room for).
void crypto_send_acked(CryptoSendStream& s, uint64_t offset, uint64_t len);

// Queues every byte again (after a Retry).
void crypto_send_requeue_all(CryptoSendStream& s);

// Frees the bytes and forgets everything.
void crypto_send_free(CryptoSendStream& s);

} // namespace velk
