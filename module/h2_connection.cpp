// The HTTP/2 connection surface: the H2Connection methods, construction and
// next_event. Every method holds the connection's critical section for its
// whole duration. The Stream methods are in stream.cpp.
#include "module/connection.h"

#include "http2/engine.h"
#include "http2/frames.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/events.h"
#include "module/globals.h"
#include "module/method_cast.h"
#include "module/stream.h"

#include <new>

namespace velk {

namespace {

constexpr long long kMaxStreamId = 0x7fffffff;

PyObject* h2_receive_data(PyObject* self, PyObject* arg) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    BytesArg data;
    if (!convert_bytes_like(arg, data)) return nullptr;
    if (!conn_check_open(c)) return nullptr;
    Error e = h2_receive_bytes(h2_engine(c), h2_writer(c), data.span);
    if (!ok(e)) {
        raise_h2_receive_error(e);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* h2_data_to_send(PyObject* self, PyObject*) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    FrameWriter& w = h2_writer(c);
    return take_output(h2_output(w), [&](uint64_t n) { h2_output_consume(w, n); });
}

PyObject* h2_send_request_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    RequestArgs a;
    if (!conn_check_open(c) || !convert_request_args(args, nargs, a)) return nullptr;
    uint32_t id = 0;
    Error e = h2_send_request(h2_engine(c), h2_writer(c), a.method, a.target, a.fields.fields,
                              a.fields.len, &id);
    if (!ok(e)) {
        raise_h2_send_error(e);
        return nullptr;
    }
    return stream_new(self, id);
}

PyObject* h2_initiate_connection(PyObject* self, PyObject*) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    return send_result(h2_emit_preface(h2_engine(c), h2_writer(c)), raise_h2_send_error);
}

PyObject* h2_stream_method(PyObject* self, PyObject* arg) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    int overflow = 0;
    long long id = PyLong_AsLongLongAndOverflow(arg, &overflow);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || id < 1 || id > kMaxStreamId) {
        PyErr_SetString(PyExc_ValueError, "stream_id out of range for this connection");
        return nullptr;
    }
    return stream_new(self, uint64_t(id));
}

PyObject* h2_close_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    static const char* kwlist[] = {"error_code", "last_stream_id", nullptr};
    PyObject* code_obj = nullptr;
    PyObject* last_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:close", const_cast<char**>(kwlist),
                                     &code_obj, &last_obj))
        return nullptr;
    uint32_t code = 0;
    if (code_obj) {
        unsigned long v = PyLong_AsUnsignedLongMask(code_obj);
        if (v == (unsigned long)-1 && PyErr_Occurred()) return nullptr;
        code = uint32_t(v);
    }
    int64_t last = -1;
    if (last_obj != Py_None) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(last_obj, &overflow);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        if (overflow < 0 || (!overflow && v < 0)) {
            PyErr_SetString(PyExc_ValueError, "last_stream_id must be a non-negative integer");
            return nullptr;
        }
        if (overflow > 0 || v > kMaxStreamId) {
            PyErr_SetString(PyExc_ValueError, "last_stream_id exceeds the 31-bit HTTP/2 limit");
            return nullptr;
        }
        last = v;
    }
    return send_result(h2_close(h2_engine(c), h2_writer(c), code, last), raise_h2_send_error);
}

PyObject* h2_has_pending_send_method(PyObject* self, PyObject*) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    return PyBool_FromLong(h2_has_pending_send(h2_engine(c)));
}

PyObject* h2_initiate_upgrade(PyObject* self, PyObject* args, PyObject* kwargs) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    if (h2_engine(c).is_client) {
        PyErr_SetString(PyExc_RuntimeError,
                        "initiate_upgrade_connection() is only valid on a server connection");
        return nullptr;
    }
    static const char* kwlist[] = {"method", "target", "headers", "settings_header", nullptr};
    PyObject *m, *t, *h, *s = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:initiate_upgrade_connection",
                                     const_cast<char**>(kwlist), &m, &t, &h, &s))
        return nullptr;
    ByteSpan method, target, settings_text;
    if (!convert_bytes(m, method) || !convert_bytes(t, target)) return nullptr;
    HeaderFieldList fields;
    if (!convert_header_list(h, fields)) return nullptr;
    bool has_settings = s != Py_None;
    if (has_settings && !convert_bytes(s, settings_text)) return nullptr;
    uint8_t settings[256];
    size_t settings_len = 0;
    if (has_settings) {
        Error e = h2c_decode_settings(settings_text, settings, &settings_len);
        if (e == Error::TooLarge) {
            PyErr_SetString(PyExc_ValueError, "settings_header is too large");
            return nullptr;
        }
        if (!ok(e)) {
            PyErr_SetString(PyExc_ValueError, "settings_header is not valid base64url");
            return nullptr;
        }
    }
    Error e = h2c_seed_upgrade(h2_engine(c), method, target, fields.fields, fields.len,
                               ByteSpan(settings, settings_len), has_settings);
    switch (e) {
    case Error::Ok:
        return stream_new(self, 1);
    case Error::ConflictingAuthority:
        PyErr_SetString(g.LocalProtocolError, "conflicting host and :authority headers");
        return nullptr;
    case Error::StreamStateError:
        PyErr_SetString(PyExc_RuntimeError, "the connection has already started; initiate the "
                                            "upgrade before feeding any bytes");
        return nullptr;
    case Error::ProtocolError:
    case Error::FrameSizeError:
    case Error::FlowControlError:
        PyErr_SetString(g.LocalProtocolError,
                        "the HTTP2-Settings header is not a valid SETTINGS payload");
        return nullptr;
    case Error::OutOfMemory:
        return PyErr_NoMemory();
    default:
        PyErr_SetString(g.LocalProtocolError, "the upgrade request is not a valid HTTP/2 request "
                                              "(forbidden header or bad pseudo-header)");
        return nullptr;
    }
}

PyObject* h2_get_send_window(PyObject* self, void*) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    return PyLong_FromLong(h2_connection_send_window(h2_engine(c)));
}

} // namespace

PyMethodDef h2_connection_methods[] = {
    {"receive_data", h2_receive_data, METH_O,
     "receive_data($self, data, /)\n--\n\n"
     "Append received bytes (empty bytes signals EOF)."},
    {"data_to_send", h2_data_to_send, METH_NOARGS,
     "data_to_send($self, /)\n--\n\n"
     "Return and clear the pending outgoing bytes."},
    {"send_request", cfunc(h2_send_request_method), METH_FASTCALL,
     "send_request($self, method, target, version, headers, /)\n--\n\n"
     "Open a request stream and return its Stream: send_request(method, target, version, "
     "headers). :authority is derived from a host header; the version arg is ignored."},
    {"initiate_connection", h2_initiate_connection, METH_NOARGS,
     "initiate_connection($self, /)\n--\n\n"
     "Write the connection preface and SETTINGS now (idempotent)."},
    {"stream", h2_stream_method, METH_O,
     "stream($self, stream_id, /)\n--\n\n"
     "Return a Stream handle for stream_id: stream(stream_id)."},
    {"close", cfunc(h2_close_method), METH_VARARGS | METH_KEYWORDS,
     "close($self, /, error_code=0, last_stream_id=None)\n--\n\n"
     "Send GOAWAY: close(error_code=NO_ERROR, last_stream_id=None)."},
    {"has_pending_send", h2_has_pending_send_method, METH_NOARGS,
     "has_pending_send($self, /)\n--\n\n"
     "Whether any stream has body bytes or an end of stream waiting for flow-control credit."},
    {"initiate_upgrade_connection", cfunc(h2_initiate_upgrade), METH_VARARGS | METH_KEYWORDS,
     "initiate_upgrade_connection($self, /, method, target, headers, settings_header=None)\n--\n\n"
     "Initialise an h2c-upgraded connection: initiate_upgrade_connection(method, target, headers, "
     "settings_header=None). Seeds the already-parsed HTTP/1.1 request as stream 1 and applies "
     "the client's base64url HTTP2-Settings, returning the stream's Stream. Call on a fresh "
     "server connection before feeding the client's HTTP/2 preface; next_event() then yields the "
     "request."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef h2_connection_getset[] = {
    {"send_window", h2_get_send_window, nullptr, "The connection's send window.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* h2_connection_new(PyTypeObject* type, bool is_client) {
    auto* c = reinterpret_cast<ConnectionObject*>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    H2Engine* e = h2_engine_create(is_client);
    FrameWriter* w = e ? frame_writer_create(is_client) : nullptr;
    if (!w) {
        if (e) h2_engine_free(e);
        Py_DECREF(c); // tag is still HTTP/1.1 with no engine: dealloc releases nothing
        return PyErr_NoMemory();
    }
    c->storage.h2.engine = e;
    c->storage.h2.writer = w;
    c->tag = ProtocolTag::Http2;
    c->engine = e;
    return reinterpret_cast<PyObject*>(c);
}

void h2_storage_free(ConnectionObject* c) {
    if (c->storage.h2.engine) h2_engine_free(c->storage.h2.engine);
    if (c->storage.h2.writer) frame_writer_free(c->storage.h2.writer);
    c->storage.h2.engine = nullptr;
    c->storage.h2.writer = nullptr;
    c->engine = nullptr;
}

PyObject* h2_next_event(ConnectionObject* c) {
    EngineEvent ev;
    Error e = h2_next_event(h2_engine(c), h2_writer(c), &ev);
    if (!ok(e)) {
        raise_h2_receive_error(e);
        return nullptr;
    }
    return event_from_engine(ev, HeaderMode::Eager);
}

} // namespace velk
