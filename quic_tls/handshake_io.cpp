/*
 * Buffers handshake data between the transport and the TLS state machine: it cuts incoming CRYPTO
 * bytes into whole messages, holds outgoing bytes until they are reported sent, and queues traffic
 * secrets in order. Incoming and outgoing buffers are kept per level, in slots chosen by
 * handshake_io_index, while the secret queue and the failure reason are shared by all levels. A
 * message is read straight from the input when it is complete there, and is otherwise assembled in
 * the level's partial buffer across calls.
 */
#include "quic_tls/handshake_io.h"

#include "crypto/crypto.h"

#include <cstring>

namespace velk {

namespace {

// Reads the 24-bit big-endian body length after the type byte. The header 01 00 01 2C announces
// 300 bytes, so the whole message takes 304.
uint64_t announced_length(const uint8_t* header) {
    return uint64_t(header[1]) << 16 | uint64_t(header[2]) << 8 | header[3];
}

// Moves up to `want` bytes from the front of *in to the end of `b`.
bool take_into(ByteBuffer& b, ByteSpan* in, uint64_t want) {
    const uint64_t n = want < in->len ? want : in->len;
    if (n && !buffer_append(b, in->ptr, size_t(n))) return false;
    *in = in->from(n);
    return true;
}

} // namespace

int handshake_io_index(TlsLevel level) {
    switch (level) {
    case TlsLevel::Initial:
        return 0;
    case TlsLevel::Handshake:
        return 1;
    case TlsLevel::OneRtt:
        return 2;
    // ZeroRtt ends up here, as it has no buffers; callers must test for the negative index before
    // using it.
    default:
        return -1;
    }
}

ByteSpan handshake_io_to_send(const HandshakeIo& io, TlsLevel level) {
    const int i = handshake_io_index(level);
    return i < 0 ? ByteSpan() : io.to_send[i].span();
}

void handshake_io_sent(HandshakeIo& io, TlsLevel level, size_t n) {
    const int i = handshake_io_index(level);
    if (i < 0) return;
    ByteBuffer& b = io.to_send[i];
    // Clamped, so a count beyond what is queued just empties the buffer.
    buffer_consume(b, n < b.len ? n : b.len);
}

bool handshake_io_next_secret(HandshakeIo& io, TlsSecret* out) {
    if (io.secret_count == 0) return false;
    *out = io.secrets[0];
    // Shifts the rest down to keep the order of pushing, then wipes the vacated last slot so no
    // second copy of a secret stays behind.
    for (size_t i = 1; i < io.secret_count; i++)
        io.secrets[i - 1] = io.secrets[i];
    io.secret_count--;
    secure_zero(&io.secrets[io.secret_count], sizeof(TlsSecret));
    return true;
}

void handshake_io_free(HandshakeIo& io) {
    for (int i = 0; i < 3; i++) {
        buffer_free(io.partial[i]);
        buffer_free(io.to_send[i]);
        io.partial_taken[i] = false;
    }
    secure_zero(io.secrets, sizeof io.secrets);
    io.secret_count = 0;
}

void handshake_io_release_early_levels(HandshakeIo& io) {
    for (int i = handshake_io_index(TlsLevel::Initial);
         i <= handshake_io_index(TlsLevel::Handshake); i++) {
        buffer_free(io.partial[i]);
        buffer_free(io.to_send[i]);
        io.partial_taken[i] = false;
    }
}

Error handshake_io_push_secret(HandshakeIo& io, TlsLevel level, TlsDirection direction,
                               const uint8_t secret[32]) {
    // A full queue is an error; overwriting an entry would lose a secret not yet collected.
    if (io.secret_count == kMaxQueuedSecrets) return Error::CryptoError;
    TlsSecret& s = io.secrets[io.secret_count++];
    s.level = level;
    s.direction = direction;
    std::memcpy(s.secret, secret, 32);
    return Error::Ok;
}

bool handshake_io_has_partial(const HandshakeIo& io, TlsLevel level) {
    const int i = handshake_io_index(level);
    // A message already handed out may still sit in the buffer, but it is complete and so does not
    // count as partial.
    return i >= 0 && io.partial[i].len > 0 && !io.partial_taken[i];
}

Error handshake_io_next_message(HandshakeIo& io, TlsLevel level, ByteSpan* in,
                                HandshakeMessage* out, bool* got) {
    *got = false;
    const int i = handshake_io_index(level);
    if (i < 0) return Error::ProtocolViolation;
    ByteBuffer& part = io.partial[i];
    // Clearing waits until the next call at this level because the message was read from this
    // buffer, which has to stay intact while the caller handles it.
    if (io.partial_taken[i]) {
        // The message handed out last time has been handled.
        part.len = 0;
        io.partial_taken[i] = false;
    }
    if (part.len == 0) {
        // Nothing buffered: a whole message in the input needs no copy.
        if (in->len >= 4) {
            const uint64_t total = 4 + announced_length(in->ptr);
            // Checked on the header alone, before any of an oversized body is buffered.
            if (total > kMaxHandshakeMessage)
                return handshake_io_fail(io, TlsFailure::IllegalParameter);
            if (in->len >= total) {
                handshake_message_next(*in, out);
                *in = in->from(total);
                *got = true;
                return Error::Ok;
            }
        }
        return take_into(part, in, in->len) ? Error::Ok : Error::OutOfMemory;
    }
    // The length is unknown until the header is complete, so only its missing bytes are taken.
    if (part.len < 4 && !take_into(part, in, 4 - part.len)) return Error::OutOfMemory;
    if (part.len < 4) return Error::Ok;
    const uint64_t total = 4 + announced_length(part.data);
    // Repeated here because a header assembled from pieces has not passed the check above.
    if (total > kMaxHandshakeMessage) return handshake_io_fail(io, TlsFailure::IllegalParameter);
    // Takes no more than this message needs and leaves the following one in the input. With 100 of
    // 304 bytes buffered and 300 arriving, 204 are taken and 96 remain.
    if (!take_into(part, in, total - part.len)) return Error::OutOfMemory;
    if (part.len < total) return Error::Ok;
    handshake_message_next(part.span(), out);
    io.partial_taken[i] = true;
    *got = true;
    return Error::Ok;
}

Error handshake_io_fail(HandshakeIo& io, TlsFailure why) {
    // The first reason is kept, so a later, more general failure cannot hide the original cause.
    if (io.failure_reason == TlsFailure::None) io.failure_reason = why;
    return Error::ProtocolViolation;
}

TlsFailure handshake_io_default_reason(Error e) {
    if (e == Error::ProtocolViolation) return TlsFailure::DecodeError;
    if (e == Error::TransportParameterError || e == Error::OutOfMemory) return TlsFailure::None;
    return TlsFailure::InternalError;
}

} // namespace velk
