// Error kinds: the closed set of failures an engine operation can report.
// Kinds carry no data. Engines return them and never raise; the Python
// surface maps each to an exception and message through its own tables.
#pragma once

#include <cstdint>

namespace velk {

// Single source for the failure kinds. The caller passes a macro as X, and the list applies it to
// each name in turn, so the enum below and the switch in kind_name are both generated from these
// lines and cannot drift apart. To add a kind, add one X(...) entry; both expansions pick it up on
// the next build. Every entry but the last needs its trailing backslash, since a missing one ends
// the macro early. A // comment between entries would swallow those after it, because the lines
// are joined before comments are removed. Listing a name twice fails to compile as a redefined
// enumerator.
#define VELK_ERROR_KINDS(X)                                                                        \
    X(InvalidLine)                                                                                 \
    X(InvalidHeader)                                                                               \
    X(InvalidFraming)                                                                              \
    X(InvalidChunk)                                                                                \
    X(MessageTooLong)                                                                              \
    X(ProtocolError)                                                                               \
    X(InvalidField)                                                                                \
    X(MessageNotEnded)                                                                             \
    X(NoBodyAllowed)                                                                               \
    X(BodyTooLong)                                                                                 \
    X(BodyTooShort)                                                                                \
    X(TrailersNotAllowed)                                                                          \
    X(NoMessageInProgress)                                                                         \
    X(LocalProtocol)                                                                               \
    X(FrameSizeError)                                                                              \
    X(CompressionError)                                                                            \
    X(FlowControlError)                                                                            \
    X(EnhanceYourCalm)                                                                             \
    X(H3Error)                                                                                     \
    X(Blocked)                                                                                     \
    X(Dropped)                                                                                     \
    X(ProtocolViolation)                                                                           \
    X(StreamLimitError)                                                                            \
    X(StreamStateError)                                                                            \
    X(StreamBufferExceeded)                                                                        \
    X(FinalSizeError)                                                                              \
    X(FrameEncodingError)                                                                          \
    X(CryptoError)                                                                                 \
    X(CryptoBufferExceeded)                                                                        \
    X(TransportParameterError)                                                                     \
    X(KeyUpdateError)                                                                              \
    X(ConnectionIdLimitError)                                                                      \
    X(AmplificationLimited)                                                                        \
    X(Truncated)                                                                                   \
    X(Malformed)                                                                                   \
    X(UnknownVersion)                                                                              \
    X(TooLarge)                                                                                    \
    X(TooLong)                                                                                     \
    X(DecompressionFailed)                                                                         \
    X(BadIndex)                                                                                    \
    X(BlockedStreamLimit)                                                                          \
    X(SectionTooLarge)                                                                             \
    X(EncoderStreamError)                                                                          \
    X(EncoderStreamTruncated)                                                                      \
    X(DecoderStreamError)                                                                          \
    X(DecoderStreamTruncated)                                                                      \
    X(InvalidPadding)                                                                              \
    X(InvalidEncoding)                                                                             \
    X(EncodingError)                                                                               \
    X(IdentityElement)                                                                             \
    X(ConflictingAuthority)                                                                        \
    X(OutOfMemory)

// `Ok` is success; every other value is a failure kind.
enum class Error : uint8_t {
    // Written by hand rather than listed in VELK_ERROR_KINDS, so the list holds failures only;
    // kind_name likewise has its own case for it. Being zero, it is also what a value-initialized
    // Error{} holds, so such a variable starts out as success.
    Ok = 0,
#define VELK_X(name) name,
    VELK_ERROR_KINDS(VELK_X)
#undef VELK_X
};

// The kind's fixed name ("InvalidChunk", ...; "Ok" for success).
const char* kind_name(Error e);

// Needed because a scoped enum does not convert to bool, so a plain if (e) would not compile. It
// compares with Ok alone, so every listed kind, Blocked and Dropped included, gives false, as does
// a value outside the list. Being inline, it can be defined in this header and included by many
// source files without duplicate definitions at link time.
inline bool ok(Error e) {
    return e == Error::Ok;
}

} // namespace velk
