// Between the HTTP/3 layer and the transport's streams: stream notices in,
// the layer's actions out. Internal to h3conn/.
//
// - h3conn_deliver hands the layer what the transport noticed, stream by
//   stream in the order noticed: a peer's STOP_SENDING, the in-order bytes
//   (taken from the transport as the layer accepts them), a peer's reset.
// - h3conn_apply carries the layer's actions to the transport: writes
//   (which open local streams), FIN, RESET_STREAM, STOP_SENDING (with the
//   stream's input discarded), and consumed bytes (whose credit the
//   transport returns).
// - A connection error of the layer closes the transport with an
//   application CONNECTION_CLOSE carrying the layer's code and reason.
//
// Neither flushes.
#pragma once

#include "common/error.h"
#include "http3/engine.h"
#include "quic/connection.h"

namespace velk {

// Hands every pending stream notice of `q` to `l` and applies the actions.
// Errors: H3Error (a connection error of the layer; the transport is
// closed with its code and reason), OutOfMemory, and the transport's kinds
// from applying actions (the connection is then closed as well).
Error h3conn_deliver(H3Layer& l, QuicConnection& q);

// Applies the layer's pending actions to the transport. The layer's peer
// bidirectional stream limit is refreshed from the transport first.
// Errors: as h3conn_deliver.
Error h3conn_apply(H3Layer& l, QuicConnection& q);

// The end of a call on the layer that may have failed it: a connection
// error closes the transport and is returned; otherwise the actions are
// applied and their result returned.
Error h3conn_after_call(H3Layer& l, QuicConnection& q);

// Refreshes what the layer knows of the transport (the peer's bidirectional
// stream limit). Cheap; call before sends that open streams.
void h3conn_sync(H3Layer& l, const QuicConnection& q);

} // namespace velk
