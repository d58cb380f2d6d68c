// The HTTP/2 connection surface: H2Connection methods and the Stream handle
// methods (HTTP/2 behaviour). Every method holds the connection's critical
// section for its whole duration.
#include "module/connection.h"

#include "http2/engine.h"
#include "http2/frames.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/events.h"
#include "module/globals.h"
#include "module/stream.h"

#include <new>

namespace velk {

namespace {

constexpr long long kMaxStreamId = 0x7fffffff;

inline H2Engine& eng(ConnectionObject* c) {
    return *c->storage.h2.engine;
}
inline FrameWriter& writer(ConnectionObject* c) {
    return *c->storage.h2.writer;
}

// Converts an optional header list (None or absent means no fields).
bool optional_fields(PyObject* o, HeaderFieldList& out) {
    if (o == nullptr || o == Py_None) return true;
    return convert_header_list(o, out);
}

PyObject* send_result(Error e) {
    if (!ok(e)) {
        raise_h2_send_error(e);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- H2Connection methods ---------------------------------------------------

PyObject* h2_receive_data(PyObject* self, PyObject* arg) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    BytesArg data;
    if (!convert_bytes_like(arg, data)) return nullptr;
    if (!conn_check_open(c)) return nullptr;
    Error e = h2_receive_bytes(eng(c), writer(c), data.span);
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
    ByteSpan out = h2_output(writer(c));
    PyObject* b =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.ptr), Py_ssize_t(out.len));
    if (!b) return nullptr;
    h2_output_consume(writer(c), out.len);
    return b;
}

PyObject* h2_send_request_method(PyObject* self, PyObject* args) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    PyObject *m, *t, *v, *h;
    if (!PyArg_ParseTuple(args, "OOOO:send_request", &m, &t, &v, &h)) return nullptr;
    ByteSpan method, target, version;
    if (!convert_bytes(m, method) || !convert_bytes(t, target) || !convert_bytes(v, version))
        return nullptr;
    HeaderFieldList fields;
    if (!convert_header_list(h, fields)) return nullptr;
    uint32_t id = 0;
    Error e = h2_send_request(eng(c), writer(c), method, target, fields.fields, fields.len, &id);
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
    return send_result(h2_emit_preface(eng(c), writer(c)));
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
    return send_result(h2_close(eng(c), writer(c), code, last));
}

PyObject* h2_has_pending_send_method(PyObject* self, PyObject*) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    return PyBool_FromLong(h2_has_pending_send(eng(c)));
}

PyObject* h2_initiate_upgrade(PyObject* self, PyObject* args, PyObject* kwargs) {
    ConnectionObject* c = as_conn(self);
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    if (eng(c).is_client) {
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
    Error e = h2c_seed_upgrade(eng(c), method, target, fields.fields, fields.len,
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
    return PyLong_FromLong(h2_connection_send_window(eng(c)));
}

// ---- Stream methods ---------------------------------------------------------

// Locks the handle's connection and checks it can carry streams. Returns the
// connection, or null with the exception set.
struct StreamCall {
    StreamObject* s;
    ConnectionObject* c;
    ObjectLock lock;
    explicit StreamCall(PyObject* self)
        : s(reinterpret_cast<StreamObject*>(self)), c(as_conn(s->conn)), lock(s->conn) {}
    bool check() {
        if (!conn_check_open(c)) return false;
        if (c->tag == ProtocolTag::Http1) {
            PyErr_SetString(PyExc_RuntimeError,
                            "streams exist only on a multiplexed (HTTP/2 or HTTP/3) connection");
            return false;
        }
        if (c->tag == ProtocolTag::Http3) {
            PyErr_SetString(PyExc_NotImplementedError,
                            "HTTP/3 streams are not available in this build");
            return false;
        }
        return true;
    }
};

// Status conversion shared by send_response and send_informational: the
// signed value is range-checked before any narrowing.
bool status_in_range(long status) {
    if (status < 0 || status >= 1000) {
        PyErr_SetString(PyExc_ValueError, "status code out of range");
        return false;
    }
    return true;
}

PyObject* stream_send_response(PyObject* self, PyObject* args, PyObject* kwargs) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    static const char* kwlist[] = {"status", "headers", "end_stream", nullptr};
    long status;
    PyObject* h = nullptr;
    int end_stream = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "l|Op:send_response", const_cast<char**>(kwlist),
                                     &status, &h, &end_stream))
        return nullptr;
    if (!status_in_range(status)) return nullptr;
    HeaderFieldList fields;
    if (!optional_fields(h, fields)) return nullptr;
    return send_result(h2_send_response(eng(call.c), writer(call.c), call.s->stream_id,
                                        uint32_t(status), fields.fields, fields.len,
                                        end_stream != 0));
}

PyObject* stream_send_informational(PyObject* self, PyObject* args) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    long status;
    PyObject* h = nullptr;
    if (!PyArg_ParseTuple(args, "l|O:send_informational", &status, &h)) return nullptr;
    if (status < 100 || status > 199) {
        PyErr_SetString(PyExc_ValueError, "informational status code must be in 100..199");
        return nullptr;
    }
    if (status == 101) {
        PyErr_SetString(PyExc_ValueError, "HTTP/2 and HTTP/3 have no 101 Switching Protocols");
        return nullptr;
    }
    HeaderFieldList fields;
    if (!optional_fields(h, fields)) return nullptr;
    return send_result(h2_send_informational(eng(call.c), writer(call.c), call.s->stream_id,
                                             uint32_t(status), fields.fields, fields.len));
}

PyObject* stream_send_data(PyObject* self, PyObject* arg) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    ByteSpan data;
    if (!convert_bytes(arg, data)) return nullptr;
    return send_result(h2_send_data(eng(call.c), writer(call.c), call.s->stream_id, data));
}

PyObject* stream_end_message(PyObject* self, PyObject* args) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    PyObject* t = nullptr;
    if (!PyArg_ParseTuple(args, "|O:end_message", &t)) return nullptr;
    HeaderFieldList trailers;
    if (!optional_fields(t, trailers)) return nullptr;
    return send_result(h2_end_message(eng(call.c), writer(call.c), call.s->stream_id,
                                      trailers.fields, trailers.len));
}

PyObject* stream_reset(PyObject* self, PyObject* args) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    PyObject* code_obj = nullptr;
    if (!PyArg_ParseTuple(args, "|O:reset", &code_obj)) return nullptr;
    uint32_t code = 8; // CANCEL
    if (code_obj) {
        unsigned long v = PyLong_AsUnsignedLongMask(code_obj);
        if (v == (unsigned long)-1 && PyErr_Occurred()) return nullptr;
        code = uint32_t(v);
    }
    return send_result(h2_reset_stream(eng(call.c), writer(call.c), call.s->stream_id, code));
}

PyObject* stream_get_send_window(PyObject* self, void*) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    int32_t w;
    if (!h2_stream_send_window(eng(call.c), call.s->stream_id, &w)) Py_RETURN_NONE;
    return PyLong_FromLong(w);
}

PyObject* stream_get_pending_bytes(PyObject* self, void*) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    uint64_t n;
    if (!h2_stream_pending_bytes(eng(call.c), call.s->stream_id, &n)) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(n);
}

PyObject* stream_get_stream_id(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<StreamObject*>(self)->stream_id);
}

template <typename F> constexpr PyCFunction cfunc(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

} // namespace

PyMethodDef h2_connection_methods[] = {
    {"receive_data", h2_receive_data, METH_O, "Append received bytes (empty bytes signals EOF)."},
    {"data_to_send", h2_data_to_send, METH_NOARGS, "Return and clear the pending outgoing bytes."},
    {"send_request", h2_send_request_method, METH_VARARGS,
     "Open a request stream and return its Stream: send_request(method, target, version, "
     "headers). :authority is derived from a host header; the version arg is ignored."},
    {"initiate_connection", h2_initiate_connection, METH_NOARGS,
     "Write the connection preface and SETTINGS now (idempotent)."},
    {"stream", h2_stream_method, METH_O,
     "Return a Stream handle for stream_id: stream(stream_id)."},
    {"close", cfunc(h2_close_method), METH_VARARGS | METH_KEYWORDS,
     "Send GOAWAY: close(error_code=NO_ERROR, last_stream_id=None)."},
    {"has_pending_send", h2_has_pending_send_method, METH_NOARGS,
     "Whether any stream has body bytes or an end of stream waiting for flow-control credit."},
    {"initiate_upgrade_connection", cfunc(h2_initiate_upgrade), METH_VARARGS | METH_KEYWORDS,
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

PyMethodDef stream_methods[] = {
    {"send_response", cfunc(stream_send_response), METH_VARARGS | METH_KEYWORDS,
     "Send a response head: send_response(status, headers=None, end_stream=False)."},
    {"send_informational", stream_send_informational, METH_VARARGS,
     "Send an interim 1xx response head: send_informational(status, headers=None)."},
    {"send_data", stream_send_data, METH_O,
     "Send body bytes; they wait for flow-control credit when the windows are closed."},
    {"end_message", stream_end_message, METH_VARARGS,
     "End the outgoing message: end_message(trailers=None)."},
    {"reset", stream_reset, METH_VARARGS, "Reset the stream: reset(error_code=CANCEL)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {"send_window", stream_get_send_window, nullptr,
     "The stream's send window, or None if the stream is not live.", nullptr},
    {"pending_bytes", stream_get_pending_bytes, nullptr,
     "Body bytes waiting for flow-control credit, or None if the stream is not live.", nullptr},
    {"stream_id", stream_get_stream_id, nullptr, "The stream id.", nullptr},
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
    Error e = h2_next_event(eng(c), writer(c), &ev);
    if (!ok(e)) {
        raise_h2_receive_error(e);
        return nullptr;
    }
    return event_from_engine(ev, HeaderMode::Eager);
}

} // namespace velk
