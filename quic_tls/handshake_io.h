// What a TLS handshake engine exchanges with the QUIC transport (RFC 9001
// §4): handshake bytes in and out per encryption level, and the traffic
// secrets that become available as the handshake advances.
//
// Incoming CRYPTO bytes are handed over in stream order, level by level, as
// they become contiguous; the engine reassembles whole handshake messages and
// keeps at most one incomplete message per level, never more than
// kMaxHandshakeMessage bytes. Outgoing handshake bytes wait in one queue per
// level until the transport takes them. Secrets wait in a short list; the
// transport installs every one of them before it sends the queued bytes (the
// bytes of a level may only leave under that level's keys).
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"
#include "quic_tls/alerts.h"
#include "quic_tls/messages.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// The encryption levels of RFC 9001 §4. CRYPTO data travels at Initial,
// Handshake and OneRtt; ZeroRtt only has keys.
enum class TlsLevel : uint8_t { Initial = 0, ZeroRtt = 1, Handshake = 2, OneRtt = 3 };

enum class TlsDirection : uint8_t { Receive = 0, Send = 1 };

// Largest handshake message accepted, its 4-byte header included. A peer
// message that announces more is refused as soon as its header is seen, so
// buffering stays bounded.
inline constexpr uint64_t kMaxHandshakeMessage = 65536;

// One traffic secret that the transport turns into packet protection keys
// (key, iv and hp by HKDF-Expand-Label "quic key", "quic iv", "quic hp").
struct TlsSecret {
    TlsLevel level = TlsLevel::Initial;
    TlsDirection direction = TlsDirection::Receive;
    uint8_t secret[32] = {};
};

// A handshake produces at most five secrets (0-RTT in one direction,
// Handshake and 1-RTT in both).
inline constexpr size_t kMaxQueuedSecrets = 6;

struct HandshakeIo {
    // An incomplete incoming message per CRYPTO level (Initial, Handshake,
    // OneRtt), and whether it is complete and being handled.
    ByteBuffer partial[3];
    bool partial_taken[3] = {};
    // Handshake bytes to send per CRYPTO level.
    ByteBuffer to_send[3];
    // Secrets not yet taken, oldest first.
    TlsSecret secrets[kMaxQueuedSecrets];
    size_t secret_count = 0;
    // The first failure. Once set, every later input is refused with it and
    // nothing more is queued: a failed handshake ends the connection.
    Error failure = Error::Ok;
    // Why it failed, for the alert the transport reports (None for
    // TransportParameterError and OutOfMemory, which have no alert).
    TlsFailure failure_reason = TlsFailure::None;
};

// The bytes queued for the CRYPTO stream of `level` (empty for ZeroRtt). The
// view is valid until the next call on the engine.
ByteSpan handshake_io_to_send(const HandshakeIo& io, TlsLevel level);

// Removes the first `n` queued bytes of `level` (n is capped at what is
// queued), once the transport has copied them into its CRYPTO send stream.
void handshake_io_sent(HandshakeIo& io, TlsLevel level, size_t n);

// Takes the oldest secret not yet taken into *out and wipes its copy in the
// queue. False when none is waiting.
bool handshake_io_next_secret(HandshakeIo& io, TlsSecret* out);

// Frees every buffer and wipes queued secrets.
void handshake_io_free(HandshakeIo& io);

// Frees the buffers of the Initial and Handshake levels once the handshake
// no longer reads or writes them (confirmed); the OneRtt level stays.
void handshake_io_release_early_levels(HandshakeIo& io);

// ---- used by the handshake engines ----------------------------------------

// Index of a CRYPTO level in the arrays above; -1 for ZeroRtt (or a value
// outside the enum).
int handshake_io_index(TlsLevel level);

// Appends a secret to the list. Returns Ok, or CryptoError when the list is
// full (the engines never queue more than kMaxQueuedSecrets).
Error handshake_io_push_secret(HandshakeIo& io, TlsLevel level, TlsDirection direction,
                               const uint8_t secret[32]);

// Takes the next whole message at `level` from what is buffered and then
// from *in (advanced past what was used). A message split across calls is
// copied into the level's partial buffer; a whole one in *in is returned as a
// view into it. *got is false when no whole message remains (the tail of *in
// is then buffered). The message returned from the buffer stays valid until
// the next call for the same level. `level` must be a CRYPTO level.
// Errors: ProtocolViolation (a message announcing more than
// kMaxHandshakeMessage bytes: an illegal parameter), OutOfMemory.
Error handshake_io_next_message(HandshakeIo& io, TlsLevel level, ByteSpan* in,
                                HandshakeMessage* out, bool* got);

// Records why the handshake fails (the first reason stays) and returns
// ProtocolViolation, the kind every such failure is reported with.
Error handshake_io_fail(HandshakeIo& io, TlsFailure why);

// The reason of a failure that named none: a decode error for
// ProtocolViolation, none for TransportParameterError and OutOfMemory, an
// internal error for anything else (a library failure).
TlsFailure handshake_io_default_reason(Error e);

// True when bytes of an incomplete message wait at `level`.
bool handshake_io_has_partial(const HandshakeIo& io, TlsLevel level);

// The input step of both handshake engines: refuses everything once failed;
// otherwise takes whole messages at `level` from the buffered bytes and `in`
// and hands each to `handle`, while `reads(hs, level)` says the engine's
// state reads that level (a state change can end it: no byte may follow the
// last message a level carries): bytes at a level the state does not read
// are an unexpected message. The first error is kept in io.failure, its
// reason in io.failure_reason.
template <class Engine>
Error handshake_io_feed(Engine& hs, HandshakeIo& io, TlsLevel level, ByteSpan in,
                        bool (*reads)(const Engine&, TlsLevel),
                        Error (*handle)(Engine&, const HandshakeMessage&)) {
    if (!ok(io.failure)) return io.failure;
    Error e = Error::Ok;
    // No CRYPTO at 0-RTT.
    if (handshake_io_index(level) < 0) e = handshake_io_fail(io, TlsFailure::UnexpectedMessage);
    while (ok(e) && (!in.empty() || handshake_io_has_partial(io, level))) {
        if (!reads(hs, level)) {
            e = handshake_io_fail(io, TlsFailure::UnexpectedMessage);
            break;
        }
        HandshakeMessage m;
        bool got;
        e = handshake_io_next_message(io, level, &in, &m, &got);
        if (!ok(e) || !got) break;
        e = handle(hs, m);
    }
    if (!ok(e)) {
        io.failure = e;
        if (io.failure_reason == TlsFailure::None)
            io.failure_reason = handshake_io_default_reason(e);
    }
    return e;
}

} // namespace velk
