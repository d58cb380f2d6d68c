// HTTP/3 messages and streams at the surface: the HTTP/3 connection's
// message calls with their error messages.
#include "module/h3_streams.h"

#include "common/varint.h"
#include "h3conn/h3conn.h"
#include "module/errors.h"
#include "module/globals.h"
#include "module/stream.h"
#include "quic/streams.h"

namespace velk {

namespace {

const char kNotEstablished[] = "no datagram received yet: the HTTP/3 connection is not established";
const char kProtocolError[] = "HTTP/3 protocol error";
const char kInvalidSend[] = "invalid HTTP/3 send";

// The h3 storage member is read without a check of the connection's kind, so the caller must
// already know that it holds an HTTP/3 connection.
H3Conn& conn(ConnectionObject* c) {
    return *c->storage.h3.conn;
}

// Returning null lets a caller set the exception and leave in a single return statement.
PyObject* fail(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return nullptr;
}

// The result of a call on the connection's layer (h3conn_send_* and the
// like). A connection that failed raises RemoteProtocolError; a refused
// call is the caller's mistake and raises LocalProtocolError with
// `refused` (nothing was written).
PyObject* finish(ConnectionObject* c, Error e, const char* refused) {
    if (ok(e)) Py_RETURN_NONE;
    // Memory exhaustion is tested before the connection's state, so it raises MemoryError even
    // when the connection has failed too.
    if (e == Error::OutOfMemory) return PyErr_NoMemory();
    // This must come before the tests of single error codes: the same H3Error means a protocol
    // failure on a failed connection, but a refused call on one that still works.
    if (h3conn_failed(conn(c))) return fail(g.RemoteProtocolError, kProtocolError);
    if (e == Error::ConflictingAuthority)
        return fail(g.LocalProtocolError, "conflicting host and :authority headers");
    if (e == Error::H3Error || e == Error::LocalProtocol || e == Error::StreamLimitError)
        return fail(g.LocalProtocolError, refused);
    raise_quic_error(e);
    return nullptr;
}

// A refused call gets the same text here as a failed connection, so only the exception type,
// LocalProtocolError or RemoteProtocolError, tells the two apart.
PyObject* finish_send(ConnectionObject* c, Error result) {
    return finish(c, result, kProtocolError);
}

} // namespace

bool h3_need_layer(ConnectionObject* c) {
    if (h3conn_has_layer(conn(c))) return true;
    PyErr_SetString(g.LocalProtocolError, kNotEstablished);
    return false;
}

// ---- Stream methods -----------------------------------------------------------

PyObject* h3_stream_send_response(ConnectionObject* c, uint64_t id, uint32_t status,
                                  const HeaderField* fields, size_t count, bool end_stream) {
    if (!h3_need_layer(c)) return nullptr;
    return finish_send(c, h3conn_send_response(conn(c), id, status, fields, count, end_stream));
}

PyObject* h3_stream_send_informational(ConnectionObject* c, uint64_t id, uint32_t status,
                                       const HeaderField* fields, size_t count) {
    if (!h3_need_layer(c)) return nullptr;
    return finish_send(c, h3conn_send_informational(conn(c), id, status, fields, count));
}

PyObject* h3_stream_send_data(ConnectionObject* c, uint64_t id, ByteSpan data) {
    if (!h3_need_layer(c)) return nullptr;
    return finish_send(c, h3conn_send_data(conn(c), id, data));
}

PyObject* h3_stream_end_message(ConnectionObject* c, uint64_t id, const HeaderField* trailers,
                                size_t count) {
    if (!h3_need_layer(c)) return nullptr;
    return finish_send(c, h3conn_end_message(conn(c), id, trailers, count));
}

PyObject* h3_stream_reset(ConnectionObject* c, uint64_t id, PyObject* code_obj) {
    // Without a code argument the stream is reset with the request-cancelled code.
    uint64_t code = kH3RequestCancelled;
    if (code_obj) {
        unsigned long long v = PyLong_AsUnsignedLongLong(code_obj);
        // The conversion returns -1 for an error but also for the valid input 2^64 - 1, so only a
        // pending exception means failure. A real 2^64 - 1 goes on to the range check below and
        // raises ValueError there.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
        code = v;
    }
    // The code is checked before the layer, so an out-of-range code raises ValueError even on a
    // connection that has received no datagram.
    if (code > kVarintMax)
        return fail(PyExc_ValueError, "error code exceeds the 62-bit QUIC range");
    if (!h3_need_layer(c)) return nullptr;
    return finish_send(c, h3conn_reset_stream(conn(c), id, code));
}

PyObject* h3_stream_send_window(ConnectionObject* c, uint64_t id) {
    const H3Conn& h = conn(c);
    uint64_t unsent, credit;
    // The transport is fetched only after the first test has passed. Both outputs start
    // uninitialized and are read only once quic_stream_send_state has returned true.
    if (!h3conn_has_transport(h) ||
        !quic_stream_send_state(h3conn_transport(h), id, &unsent, &credit))
        Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(credit);
}

// Makes the same query as h3_stream_send_window but returns the other output, the unsent bytes.
PyObject* h3_stream_pending_bytes(ConnectionObject* c, uint64_t id) {
    const H3Conn& h = conn(c);
    uint64_t unsent, credit;
    if (!h3conn_has_transport(h) ||
        !quic_stream_send_state(h3conn_transport(h), id, &unsent, &credit))
        Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(unsent);
}

// ---- H3Connection methods -------------------------------------------------------

PyObject* h3_send_request_call(PyObject* self, ByteSpan method, ByteSpan target,
                               const HeaderField* fields, size_t count) {
    ConnectionObject* c = as_conn(self);
    uint64_t id = 0;
    PyObject* r =
        finish(c, h3conn_send_request(conn(c), method, target, fields, count, &id), kInvalidSend);
    // The None from finish only marks success. It is released and replaced by a Stream handle for
    // the id that the send call filled in.
    if (!r) return nullptr;
    Py_DECREF(r);
    return stream_new(self, id);
}

PyObject* h3_consume_data_call(ConnectionObject* c, uint64_t id, uint64_t length) {
    Error e = h3conn_consume_data(conn(c), id, length);
    // LocalProtocol is picked out before finish_send because here it stands for a bad id or length
    // argument, which raises ValueError rather than LocalProtocolError.
    if (e == Error::LocalProtocol)
        return fail(PyExc_ValueError, "unknown stream or length exceeds its unconsumed DATA");
    return finish_send(c, e);
}

PyObject* h3_initiate_connection_call(ConnectionObject* c) {
    return finish_send(c, h3conn_open_control_stream(conn(c)));
}

PyObject* h3_shutdown_call(ConnectionObject* c, uint64_t id) {
    return finish_send(c, h3conn_send_goaway(conn(c), id));
}

PyObject* h3_peer_settings_call(ConnectionObject* c) {
    const H3Conn& h = conn(c);
    // None means that the peer's settings have not arrived. The layer is tested first because the
    // second test reads from it.
    if (!h3conn_has_layer(h) || !h3conn_layer(h).peer.received) Py_RETURN_NONE;
    const H3PeerSettings& p = h3conn_layer(h).peer;
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    const struct {
        const char* key;
        uint64_t value;
    } items[] = {{"max_field_section_size", p.max_field_section_size},
                 {"qpack_max_table_capacity", p.qpack_max_table_capacity},
                 {"qpack_blocked_streams", p.qpack_blocked_streams}};
    for (const auto& it : items) {
        PyObject* v = PyLong_FromUnsignedLongLong(it.value);
        if (!v || PyDict_SetItemString(d, it.key, v) < 0) {
            // PyDict_SetItemString takes its own reference, so v is released on both paths. Here
            // it may also be null, when creating the integer failed.
            Py_XDECREF(v);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return d;
}

PyObject* h3_goaway_received_call(ConnectionObject* c) {
    const H3Conn& h = conn(c);
    // The flag decides, not the id: a received GOAWAY with id 0 returns 0, while None means that
    // none has arrived.
    if (!h3conn_has_layer(h) || !h3conn_layer(h).goaway_received) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(h3conn_layer(h).goaway_received_id);
}

} // namespace velk
