// HTTP/1.1 connection methods: argument conversion, the engine call and the
// conversion of its result, each under the connection's critical section.
//
// Retained input: the engine keeps an opaque handle to a caller's exact
// bytes object instead of copying it (see http1/engine.h). Here that handle
// is a PyObject*: one reference is added when the engine reports it kept the
// object, and every handle the engine lets go of is released after the event
// built from the same call (whose data may point into it) exists.
#include "http1/engine.h"
#include "module/connection.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/events.h"
#include "module/globals.h"
#include "module/method_cast.h"

namespace velk {

namespace {

Http1Engine& engine_of(ConnectionObject* c) {
    return c->storage.h1;
}

void release_handle(void* handle) {
    Py_XDECREF(static_cast<PyObject*>(handle));
}

// Converts `data` and feeds it in, retaining the object where the engine
// asks to (the connection's section is held); false with the exception set.
bool receive(ConnectionObject* c, PyObject* data) {
    BytesArg arg;
    if (!convert_bytes_like(data, arg) || !conn_check_open(c)) return false;
    H1Retain r;
    Error err = h1_receive(engine_of(c), arg.span, arg.owner, r);
    if (r.retained) Py_INCREF(arg.owner);
    release_handle(r.dropped);
    if (!ok(err)) {
        raise_h1_receive_error(err);
        return false;
    }
    return true;
}

// Next event as a Python object (the connection's section is held).
PyObject* next_event_object(ConnectionObject* c, HeaderMode mode) {
    Http1Engine& e = engine_of(c);
    EngineEvent ev;
    H1Retain r;
    Error err = h1_next_event(e, ev, r);
    if (!ok(err)) {
        release_handle(r.dropped);
        raise_h1_receive_error(err);
        return nullptr;
    }
    bool final_head = ev.kind == EventKind::Request ||
                      (ev.kind == EventKind::Response && (ev.status >= 200 || ev.status == 101));
    if (final_head && !ok(h1_deliver_head(e, ev))) {
        release_handle(r.dropped);
        return PyErr_NoMemory();
    }
    PyObject* out;
    if (ev.kind == EventKind::Data && ev.data_owner)
        out = data_event_from_bytes(static_cast<PyObject*>(ev.data_owner), ev.stream_id);
    else
        out = event_from_engine(ev, mode);
    release_handle(r.dropped);
    return out;
}

PyObject* m_receive_data(PyObject* self, PyObject* data) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!receive(c, data)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* m_receive_event(PyObject* self, PyObject* data) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!receive(c, data)) return nullptr;
    return next_event_object(c, HeaderMode::Lazy);
}

PyObject* m_next_event_eager(PyObject* self, PyObject*) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    return next_event_object(c, HeaderMode::Eager);
}

PyObject* m_data_to_send(PyObject* self, PyObject*) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    Http1Engine& e = engine_of(c);
    return take_output(h1_output(e), [&](uint64_t) { h1_output_clear(e); });
}

PyObject* m_start_next_cycle(PyObject* self, PyObject*) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    if (!ok(h1_start_next_cycle(engine_of(c)))) {
        PyErr_SetString(g.LocalProtocolError,
                        "cannot start the next cycle before the current message is complete");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* m_send_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    RequestArgs a;
    if (!conn_check_open(c) || !convert_request_args(args, nargs, a)) return nullptr;
    return send_result(
        h1_send_request(engine_of(c), a.method, a.target, a.version, a.fields.fields, a.fields.len),
        raise_h1_send_error);
}

PyObject* m_send_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c) || !arg_count("send_response", nargs, 1, 2)) return nullptr;
    long status;
    if (!arg_long(args[0], &status) || !check_status(status)) return nullptr;
    HeaderFieldList fields;
    if (!optional_fields(nargs > 1 ? args[1] : nullptr, fields)) return nullptr;
    return send_result(h1_send_response(engine_of(c), uint32_t(status), fields.fields, fields.len),
                       raise_h1_send_error);
}

PyObject* m_send_informational(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c) || !arg_count("send_informational", nargs, 1, 2)) return nullptr;
    long status;
    if (!arg_long(args[0], &status)) return nullptr;
    if (!check_informational_status(
            status, "101 Switching Protocols is a terminal upgrade response, not interim"))
        return nullptr;
    HeaderFieldList fields;
    if (!optional_fields(nargs > 1 ? args[1] : nullptr, fields)) return nullptr;
    return send_result(
        h1_send_informational(engine_of(c), uint32_t(status), fields.fields, fields.len),
        raise_h1_send_error);
}

PyObject* m_send_data(PyObject* self, PyObject* data) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    ByteSpan span;
    if (!convert_bytes(data, span)) return nullptr;
    return send_result(h1_send_data(engine_of(c), span), raise_h1_send_error);
}

PyObject* m_end_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c) || !arg_count("end_message", nargs, 0, 1)) return nullptr;
    HeaderFieldList fields;
    if (!optional_fields(nargs > 0 ? args[0] : nullptr, fields)) return nullptr;
    return send_result(h1_end_message(engine_of(c), fields.fields, fields.len),
                       raise_h1_send_error);
}

PyObject* m_should_close(PyObject* self, PyObject*) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    return PyBool_FromLong(engine_of(c).should_close);
}

PyObject* m_upgrade(PyObject* self, PyObject*) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    ByteSpan value;
    if (!h1_upgrade(engine_of(c), value)) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.ptr),
                                     Py_ssize_t(value.len));
}

PyObject* m_trailing_data(PyObject* self, PyObject*) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    Http1Engine& e = engine_of(c);
    PyObject* out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(h1_trailing_size(e)));
    if (!out) return nullptr;
    release_handle(h1_take_trailing(e, reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out))));
    return out;
}

} // namespace

PyMethodDef h1_connection_methods[] = {
    {"receive_data", m_receive_data, METH_O,
     "receive_data($self, data, /)\n--\n\n"
     "Append received bytes (empty bytes signals EOF)."},
    {"receive_event", m_receive_event, METH_O,
     "receive_event($self, data, /)\n--\n\n"
     "Feed received bytes and return the first available event, or NEED_DATA."},
    {"_next_event_eager_for_benchmark", m_next_event_eager, METH_NOARGS,
     "_next_event_eager_for_benchmark($self, /)\n--\n\n"
     "Private benchmark control for comparing the legacy eager header list."},
    {"data_to_send", m_data_to_send, METH_NOARGS,
     "data_to_send($self, /)\n--\n\n"
     "Return and clear the pending outgoing bytes."},
    {"start_next_cycle", m_start_next_cycle, METH_NOARGS,
     "start_next_cycle($self, /)\n--\n\n"
     "Reset to read the next message on a keep-alive connection."},
    {"send_request", cfunc(m_send_request), METH_FASTCALL,
     "send_request($self, method, target, version, headers, /)\n--\n\n"
     "Serialize a request head: send_request(method, target, version, headers)."},
    {"send_response", cfunc(m_send_response), METH_FASTCALL,
     "send_response($self, status, headers=None, /)\n--\n\n"
     "Serialize a response head: send_response(status, headers=None). The reason phrase is "
     "derived from the status; the version is 1.1. Bodyless framing (HEAD / 204 / 304) is "
     "derived automatically."},
    {"send_informational", cfunc(m_send_informational), METH_FASTCALL,
     "send_informational($self, status, headers=None, /)\n--\n\n"
     "Serialize an interim 1xx response: send_informational(status, headers=None). The real "
     "response still follows on the same cycle."},
    {"send_data", m_send_data, METH_O,
     "send_data($self, data, /)\n--\n\n"
     "Serialize a run of body bytes (chunk-framed if the head was chunked)."},
    {"end_message", cfunc(m_end_message), METH_FASTCALL,
     "end_message($self, trailers=None, /)\n--\n\n"
     "End the outgoing message: end_message(trailers=None)."},
    {"should_close", m_should_close, METH_NOARGS,
     "should_close($self, /)\n--\n\n"
     "Whether the connection must close after the last request/response (Connection: close / "
     "HTTP/1.0 / close-delimited response). Covers both the head parsed from the peer and one "
     "serialized locally."},
    {"upgrade", m_upgrade, METH_NOARGS,
     "upgrade($self, /)\n--\n\n"
     "The last request's Upgrade value if it asked to upgrade (Connection: upgrade), else None."},
    {"trailing_data", m_trailing_data, METH_NOARGS,
     "trailing_data($self, /)\n--\n\n"
     "Return and remove the received bytes that the parser has not consumed (for handing over "
     "after an upgrade or CONNECT)."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* h1_next_event(ConnectionObject* c, bool eager) {
    return next_event_object(c, eager ? HeaderMode::Eager : HeaderMode::Lazy);
}

void h1_release_python_refs(ConnectionObject* c) {
    release_handle(h1_retained_take(engine_of(c)));
}

} // namespace velk
