// An HTTP/3 connection: the HTTP/3 layer (engine.h) on the streams of a QUIC
// connection (quic/streams.h). The layer never sees the transport; these
// calls carry bytes and decisions between the two.
//
// - After every received datagram (and timeout) h3_session_deliver hands the
//   layer what the transport noticed, stream by stream in the order noticed:
//   a peer's STOP_SENDING, the in-order bytes (taken from the transport as
//   the layer accepts them), a peer's reset.
// - After every call on the layer h3_session_apply carries its actions to the
//   transport: writes (which open local streams), FIN, RESET_STREAM,
//   STOP_SENDING (with the stream's input discarded), and consumed bytes
//   (whose credit the transport returns).
// - A connection error of the layer closes the QUIC connection with an
//   application CONNECTION_CLOSE carrying the layer's code and reason.
//
// Neither call flushes: the caller runs quic_flush when it wants packets
// built. No function throws; calls are serialised by the caller.
#pragma once

#include "common/error.h"
#include "http3/engine.h"
#include "quic/connection.h"

namespace velk {

// Hands every pending stream notice of `q` to `l` and applies the actions.
// Errors: H3Error (a connection error of the layer; the QUIC connection is
// closed with its code and reason), OutOfMemory, and the transport's kinds
// from applying actions (the connection is then closed as well).
Error h3_session_deliver(H3Layer& l, QuicConnection& q);

// Applies the layer's pending actions to the transport. The layer's peer
// bidirectional stream limit is refreshed from the transport first.
// Errors: as h3_session_deliver.
Error h3_session_apply(H3Layer& l, QuicConnection& q);

// The result of a call on the layer that may have failed it: a connection
// error closes the transport (application close with the layer's code and
// reason) and is returned; otherwise the actions are applied.
Error h3_session_after_call(H3Layer& l, QuicConnection& q, Error call_result);

// Refreshes what the layer knows of the transport (the peer's bidirectional
// stream limit). Cheap; call before sends that open streams.
void h3_session_sync(H3Layer& l, const QuicConnection& q);

} // namespace velk
