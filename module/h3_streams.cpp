// HTTP/3 messages and streams at the surface: the HTTP/3 layer's calls with
// their error messages, the actions carried to the QUIC streams, the flush
// that follows every send.
#include "module/h3_streams.h"

#include "common/varint.h"
#include "http3/engine.h"
#include "http3/session.h"
#include "module/errors.h"
#include "module/globals.h"
#include "module/h3_state.h"
#include "module/stream.h"
#include "quic/connection.h"
#include "quic/streams.h"

namespace velk {

namespace {

const char kNotEstablished[] = "no datagram received yet: the HTTP/3 connection is not established";
const char kProtocolError[] = "HTTP/3 protocol error";
const char kInvalidSend[] = "invalid HTTP/3 send";

H3State& state(ConnectionObject* c) {
    return *c->storage.h3.state;
}

PyObject* fail(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return nullptr;
}

// The exception of a layer call that failed with `e`: a connection error of
// the layer (the transport is closed already) or a send rule broken, as
// `send_error` names it.
PyObject* raise_layer(Error e, PyObject* send_error_type, const char* send_error) {
    if (e == Error::OutOfMemory) return PyErr_NoMemory();
    if (e == Error::ConflictingAuthority)
        return fail(g.LocalProtocolError, "conflicting host and :authority headers");
    if (e == Error::H3Error || e == Error::LocalProtocol || e == Error::StreamLimitError)
        return fail(send_error_type, send_error);
    raise_quic_error(e);
    return nullptr;
}

// The end of every call on the layer: its actions reach the transport, and
// packets are built for them at the next drain (h3_state_flush). `result`
// is the layer call's own result; a refused send raises with `send_error`
// (nothing was written), a connection error of the layer with
// RemoteProtocolError.
PyObject* finish(ConnectionObject* c, Error result, PyObject* send_error_type,
                 const char* send_error) {
    H3State& s = state(c);
    Error applied = h3_session_after_call(*s.layer, *s.quic, Error::Ok);
    s.flush_pending = true;
    if (!ok(result)) {
        if (h3_failed(*s.layer) && result != Error::OutOfMemory)
            return fail(g.RemoteProtocolError, kProtocolError);
        return raise_layer(result, send_error_type, send_error);
    }
    if (!ok(applied)) {
        if (applied == Error::OutOfMemory) return PyErr_NoMemory();
        return fail(g.RemoteProtocolError, kProtocolError);
    }
    Py_RETURN_NONE;
}

PyObject* finish_send(ConnectionObject* c, Error result) {
    return finish(c, result, g.RemoteProtocolError, kProtocolError);
}

} // namespace

bool h3_need_layer(ConnectionObject* c) {
    if (state(c).layer) return true;
    PyErr_SetString(g.LocalProtocolError, kNotEstablished);
    return false;
}

bool h3_events_backlogged(ConnectionObject* c) {
    const H3State& s = state(c);
    return s.layer && !h3_input_allowed(*s.layer);
}

PyObject* h3_after_receive(ConnectionObject* c) {
    H3State& s = state(c);
    if (!s.layer) Py_RETURN_NONE;
    Error e = h3_session_deliver(*s.layer, *s.quic);
    if (ok(e)) Py_RETURN_NONE;
    if (e == Error::OutOfMemory) return PyErr_NoMemory();
    if (e == Error::H3Error) return fail(g.RemoteProtocolError, kProtocolError);
    raise_quic_error(e);
    return nullptr;
}

// ---- Stream methods -----------------------------------------------------------

PyObject* h3_stream_send_response(ConnectionObject* c, uint64_t id, uint32_t status,
                                  const HeaderField* fields, size_t count, bool end_stream) {
    if (!h3_need_layer(c)) return nullptr;
    H3Layer& l = *state(c).layer;
    return finish_send(c, h3_send_response(l, id, status, fields, count, end_stream));
}

PyObject* h3_stream_send_informational(ConnectionObject* c, uint64_t id, uint32_t status,
                                       const HeaderField* fields, size_t count) {
    if (!h3_need_layer(c)) return nullptr;
    H3Layer& l = *state(c).layer;
    return finish_send(c, h3_send_informational(l, id, status, fields, count));
}

PyObject* h3_stream_send_data(ConnectionObject* c, uint64_t id, ByteSpan data) {
    if (!h3_need_layer(c)) return nullptr;
    H3Layer& l = *state(c).layer;
    // The DATA payload is borrowed by the layer's Write action until the
    // actions are applied, which finish does before returning.
    return finish_send(c, h3_send_data(l, id, data));
}

PyObject* h3_stream_end_message(ConnectionObject* c, uint64_t id, const HeaderField* trailers,
                                size_t count) {
    if (!h3_need_layer(c)) return nullptr;
    H3Layer& l = *state(c).layer;
    return finish_send(c, h3_end_message(l, id, trailers, count));
}

PyObject* h3_stream_reset(ConnectionObject* c, uint64_t id, PyObject* code_obj) {
    uint64_t code = kH3RequestCancelled;
    if (code_obj) {
        unsigned long long v = PyLong_AsUnsignedLongLong(code_obj);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
        code = v;
    }
    if (code > kVarintMax)
        return fail(PyExc_ValueError, "error code exceeds the 62-bit QUIC range");
    if (!h3_need_layer(c)) return nullptr;
    H3Layer& l = *state(c).layer;
    return finish_send(c, h3_reset_stream(l, id, code));
}

PyObject* h3_stream_send_window(ConnectionObject* c, uint64_t id) {
    const H3State& s = state(c);
    uint64_t unsent, credit;
    if (!s.quic || !quic_stream_send_state(*s.quic, id, &unsent, &credit)) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(credit);
}

PyObject* h3_stream_pending_bytes(ConnectionObject* c, uint64_t id) {
    const H3State& s = state(c);
    uint64_t unsent, credit;
    if (!s.quic || !quic_stream_send_state(*s.quic, id, &unsent, &credit)) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(unsent);
}

// ---- H3Connection methods -------------------------------------------------------

PyObject* h3_send_request_call(PyObject* self, ByteSpan method, ByteSpan target,
                               const HeaderField* fields, size_t count) {
    ConnectionObject* c = as_conn(self);
    H3State& s = state(c);
    h3_session_sync(*s.layer, *s.quic);
    uint64_t id = 0;
    Error e = h3_send_request(*s.layer, method, target, fields, count, &id);
    PyObject* r = finish(c, e, g.LocalProtocolError, kInvalidSend);
    if (!r) return nullptr;
    Py_DECREF(r);
    return stream_new(self, id);
}

PyObject* h3_consume_data_call(ConnectionObject* c, uint64_t id, uint64_t length) {
    H3Layer& l = *state(c).layer;
    Error e = h3_consume_data(l, id, length);
    if (e == Error::LocalProtocol)
        return fail(PyExc_ValueError, "unknown stream or length exceeds its unconsumed DATA");
    return finish_send(c, e);
}

PyObject* h3_initiate_connection_call(ConnectionObject* c) {
    H3Layer& l = *state(c).layer;
    return finish_send(c, h3_ensure_control_stream(l));
}

PyObject* h3_shutdown_call(ConnectionObject* c, uint64_t id) {
    H3Layer& l = *state(c).layer;
    return finish_send(c, h3_send_goaway(l, id));
}

PyObject* h3_peer_settings_call(ConnectionObject* c) {
    const H3State& s = state(c);
    if (!s.layer || !s.layer->peer.received) Py_RETURN_NONE;
    const H3PeerSettings& p = s.layer->peer;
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
            Py_XDECREF(v);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return d;
}

PyObject* h3_goaway_received_call(ConnectionObject* c) {
    const H3State& s = state(c);
    if (!s.layer || !s.layer->goaway_received) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(s.layer->goaway_received_id);
}

} // namespace velk
