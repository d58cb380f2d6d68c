/*
 * Turns an engine error kind into a pending Python exception. The tables, one for each public
 * function, pair kinds with messages, and a shared lookup raises the match with an exception class
 * taken from the module globals. Those globals must be filled before the first call, since the
 * class is read when the error is raised. The functions return nothing, so after calling one the
 * caller must still return its own failure value.
 */
#include "module/errors.h"

#include "module/globals.h"

namespace velk {

namespace {

// The message reaches Python as it stands, with no format fields expanded, so it must be
// null-terminated UTF-8.
struct Row {
    Error kind;
    const char* message;
};

// A kind's text depends on the table: ProtocolError reads as an unexpected end of data here, but
// as a general protocol error in kH2Receive.
const Row kH1Receive[] = {
    {Error::InvalidLine, "malformed request/status line"},
    {Error::InvalidHeader, "malformed header field"},
    {Error::InvalidFraming, "ambiguous or conflicting message framing"},
    {Error::InvalidChunk, "malformed chunked encoding"},
    {Error::MessageTooLong, "message exceeded configured size limit"},
    {Error::ProtocolError, "unexpected end of data"},
};

const Row kH1Send[] = {
    {Error::InvalidField, "invalid field: a header/method/target/version/reason was malformed or "
                          "contained CR/LF/control bytes"},
    {Error::MessageNotEnded,
     "a message is already in progress: end it before sending another head"},
    {Error::InvalidFraming,
     "a CONNECT request takes no body: Transfer-Encoding and a non-zero Content-Length are "
     "refused"},
    {Error::NoBodyAllowed,
     "cannot send body data now: send a head first, or this message takes no body"},
    {Error::BodyTooLong, "sent more body than the declared Content-Length"},
    {Error::BodyTooShort, "the message ended before the declared Content-Length was reached"},
    {Error::TrailersNotAllowed, "trailers can only follow a chunked body"},
    {Error::NoMessageInProgress, "no message is in progress to end"},
};

const Row kH2Receive[] = {
    {Error::MessageTooLong, "message exceeded configured size limit"},
    {Error::ProtocolError, "HTTP/2 protocol error"},
    {Error::FrameSizeError, "HTTP/2 frame size error"},
    {Error::CompressionError, "HPACK compression error"},
    {Error::FlowControlError, "HTTP/2 flow-control error"},
    {Error::EnhanceYourCalm, "HTTP/2 flood detected (enhance your calm)"},
    {Error::StreamStateError, "HTTP/2 frame on a closed stream"},
};

const Row kH2Send[] = {
    {Error::LocalProtocol,
     "invalid HTTP/2 send: a pseudo-header order, status, or stream id was rejected"},
    {Error::InvalidField,
     "invalid field: a header name/value contained CR/LF/NUL or an uppercase byte"},
    {Error::ConflictingAuthority, "conflicting host and :authority headers"},
};

const Row kQuic[] = {
    {Error::FlowControlError, "QUIC flow-control error"},
    {Error::StreamLimitError, "QUIC stream limit exceeded"},
    {Error::StreamStateError, "QUIC stream-state error"},
    {Error::FinalSizeError, "QUIC final size error"},
    {Error::ProtocolViolation, "QUIC protocol violation"},
    {Error::ConnectionIdLimitError, "QUIC connection ID limit exceeded"},
    {Error::StreamBufferExceeded, "QUIC stream buffer exceeded"},
    {Error::Dropped, "QUIC packet dropped"},
    {Error::CryptoError, "QUIC TLS handshake failed (CRYPTO_ERROR)"},
    {Error::AmplificationLimited, "QUIC anti-amplification limit"},
    {Error::H3Error, "HTTP/3 protocol error"},
};

// N is deduced from the table, so a row can be added with no count to update. The first match
// wins, which means a second row for the same kind would have no effect.
template <size_t N> void raise_from(const Row (&rows)[N], PyObject* exc, Error e) {
    // Tested before the table, so running out of memory raises MemoryError in place of `exc` and
    // no table needs a row for it.
    if (e == Error::OutOfMemory) {
        PyErr_NoMemory();
        return;
    }
    // For example, InvalidChunk has no row in kH1Send, so raise_h1_send_error leaves this loop
    // without a match and raises LocalProtocolError with the kind's name.
    for (const Row& r : rows) {
        if (r.kind == e) {
            PyErr_SetString(exc, r.message);
            return;
        }
    }
    // A kind outside the table: still a protocol error, named by its kind.
    PyErr_Format(exc, "%s", kind_name(e));
}

} // namespace

void raise_h1_receive_error(Error e) {
    raise_from(kH1Receive, g.RemoteProtocolError, e);
}
void raise_h1_send_error(Error e) {
    raise_from(kH1Send, g.LocalProtocolError, e);
}
void raise_h2_receive_error(Error e) {
    raise_from(kH2Receive, g.RemoteProtocolError, e);
}
void raise_h2_send_error(Error e) {
    raise_from(kH2Send, g.LocalProtocolError, e);
}

void raise_quic_error(Error e) {
    raise_from(kQuic, g.RemoteProtocolError, e);
}

} // namespace velk
