// The HTTP/3 side of the Stream handle and of the H3Connection's message
// methods: each takes a connection already checked (open, tagged HTTP/3, its
// critical section held) and converted arguments, calls the HTTP/3
// connection (h3conn/h3conn.h) and converts the result. A refused send is
// the caller's mistake (LocalProtocolError); a failed connection raises
// RemoteProtocolError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/span.h"
#include "module/connection.h"

#include <cstdint>

namespace velk {

// LocalProtocolError "no datagram received yet: ..." and false while a server
// has not received its first datagram (no transport, no layer: the two are
// created together).
bool h3_need_layer(ConnectionObject* c);

// Stream methods. Each returns None or null with the exception set.
PyObject* h3_stream_send_response(ConnectionObject* c, uint64_t id, uint32_t status,
                                  const HeaderField* fields, size_t count, bool end_stream);
PyObject* h3_stream_send_informational(ConnectionObject* c, uint64_t id, uint32_t status,
                                       const HeaderField* fields, size_t count);
PyObject* h3_stream_send_data(ConnectionObject* c, uint64_t id, ByteSpan data);
PyObject* h3_stream_end_message(ConnectionObject* c, uint64_t id, const HeaderField* trailers,
                                size_t count);
PyObject* h3_stream_reset(ConnectionObject* c, uint64_t id, PyObject* code_obj);
// Getters: the stream's send credit and its bytes not yet sent; None when
// the transport has no send record for the stream.
PyObject* h3_stream_send_window(ConnectionObject* c, uint64_t id);
PyObject* h3_stream_pending_bytes(ConnectionObject* c, uint64_t id);

// H3Connection methods (self is the connection object), called once
// h3_need_layer has passed.
PyObject* h3_send_request_call(PyObject* self, ByteSpan method, ByteSpan target,
                               const HeaderField* fields, size_t count);
PyObject* h3_consume_data_call(ConnectionObject* c, uint64_t id, uint64_t length);
PyObject* h3_initiate_connection_call(ConnectionObject* c);
PyObject* h3_shutdown_call(ConnectionObject* c, uint64_t id);
PyObject* h3_peer_settings_call(ConnectionObject* c);
PyObject* h3_goaway_received_call(ConnectionObject* c);

} // namespace velk
