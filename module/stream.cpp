// velk.Stream: the handle and its methods. Each method locks the handle's
// connection, checks it, converts its arguments, and only then switches on
// the connection's protocol tag to call that protocol's engine; the checks,
// conversions and messages exist once for every protocol.
#include "module/stream.h"

#include "http2/engine.h"
#include "module/connection.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/globals.h"
#include "module/h3_streams.h"
#include "module/method_cast.h"

namespace velk {

namespace {

// One Stream method call: holds the connection's critical section (not the
// handle's) for the whole call.
struct StreamCall {
    // Members are initialised in declaration order, and both c and lock are set from s->conn, so s
    // must stay first.
    StreamObject* s;
    ConnectionObject* c;
    ObjectLock lock;
    explicit StreamCall(PyObject* self)
        : s(reinterpret_cast<StreamObject*>(self)), c(as_conn(s->conn)), lock(s->conn) {}

    uint64_t id() const { return s->stream_id; }

    // Raises the error of a connection whose protocol has no streams
    // (HTTP/1.1). Returns null.
    PyObject* no_streams() const {
        PyErr_SetString(PyExc_RuntimeError,
                        "streams exist only on a multiplexed (HTTP/2 or HTTP/3) connection");
        return nullptr;
    }

    // The checks every method makes first: the connection is open, then its
    // protocol carries streams. False with the exception set.
    bool check() const {
        if (!conn_check_open(c)) return false;
        if (c->tag == ProtocolTag::Http2 || c->tag == ProtocolTag::Http3) return true;
        no_streams();
        return false;
    }
};

// call is the first local here and in the other methods, so it is destroyed last: the converted
// arguments are cleaned up while the connection is still locked.
PyObject* stream_send_response(PyObject* self, PyObject* args, PyObject* kwargs) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    static const char* kwlist[] = {"status", "headers", "end_stream", nullptr};
    long status;
    PyObject* h = nullptr;
    // The "p" format writes a C int, so this cannot be a bool; it is compared with 0 when passed
    // on.
    int end_stream = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "l|Op:send_response", const_cast<char**>(kwlist),
                                     &status, &h, &end_stream))
        return nullptr;
    // Must come before the casts to uint32_t below, which would turn a negative status into a
    // large positive one.
    if (!check_status(status)) return nullptr;
    HeaderFieldList fields;
    // h is still null when headers was left out, and optional_fields is called in that case too.
    if (!optional_fields(h, fields)) return nullptr;
    ConnectionObject* c = call.c;
    // The switch names every protocol and has no default, so a compiler that warns about unhandled
    // enumerators will point here when one is added. check() has already refused HTTP/1.1, so that
    // case only keeps the function complete.
    switch (c->tag) {
    case ProtocolTag::Http2:
        // The HTTP/2 engine returns a plain result, which send_result turns into a Python return
        // value or, through raise_h2_send_error, an exception. The h3_ functions return the Python
        // object themselves.
        return send_result(h2_send_response(h2_engine(c), h2_writer(c), call.id(), uint32_t(status),
                                            fields.fields, fields.len, end_stream != 0),
                           raise_h2_send_error);
    case ProtocolTag::Http3:
        return h3_stream_send_response(c, call.id(), uint32_t(status), fields.fields,
                                       size_t(fields.len), end_stream != 0);
    case ProtocolTag::Http1:
        break;
    }
    return call.no_streams();
}

PyObject* stream_send_informational(PyObject* self, PyObject* args) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    long status;
    PyObject* h = nullptr;
    if (!PyArg_ParseTuple(args, "l|O:send_informational", &status, &h)) return nullptr;
    // The status is range-checked before it is narrowed to uint32_t. The text passed in explains
    // why 101, a valid interim status in HTTP/1.1, cannot be sent on a stream.
    if (!check_informational_status(status, "HTTP/2 and HTTP/3 have no 101 Switching Protocols"))
        return nullptr;
    HeaderFieldList fields;
    if (!optional_fields(h, fields)) return nullptr;
    ConnectionObject* c = call.c;
    switch (c->tag) {
    case ProtocolTag::Http2:
        return send_result(h2_send_informational(h2_engine(c), h2_writer(c), call.id(),
                                                 uint32_t(status), fields.fields, fields.len),
                           raise_h2_send_error);
    case ProtocolTag::Http3:
        return h3_stream_send_informational(c, call.id(), uint32_t(status), fields.fields,
                                            size_t(fields.len));
    case ProtocolTag::Http1:
        break;
    }
    return call.no_streams();
}

// Registered as METH_O, so arg is the data object itself and not an argument tuple.
PyObject* stream_send_data(PyObject* self, PyObject* arg) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    ByteSpan data;
    if (!convert_bytes(arg, data)) return nullptr;
    ConnectionObject* c = call.c;
    switch (c->tag) {
    case ProtocolTag::Http2:
        return send_result(h2_send_data(h2_engine(c), h2_writer(c), call.id(), data),
                           raise_h2_send_error);
    case ProtocolTag::Http3:
        return h3_stream_send_data(c, call.id(), data);
    case ProtocolTag::Http1:
        break;
    }
    return call.no_streams();
}

PyObject* stream_end_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    if (!arg_count("end_message", nargs, 0, 1)) return nullptr;
    // With no arguments args[0] must not be read. The null then goes to optional_fields as
    // trailers that were not given.
    PyObject* t = nargs ? args[0] : nullptr;
    HeaderFieldList trailers;
    if (!optional_fields(t, trailers)) return nullptr;
    ConnectionObject* c = call.c;
    switch (c->tag) {
    case ProtocolTag::Http2:
        return send_result(
            h2_end_message(h2_engine(c), h2_writer(c), call.id(), trailers.fields, trailers.len),
            raise_h2_send_error);
    case ProtocolTag::Http3:
        return h3_stream_end_message(c, call.id(), trailers.fields, size_t(trailers.len));
    case ProtocolTag::Http1:
        break;
    }
    return call.no_streams();
}

PyObject* stream_reset(PyObject* self, PyObject* args) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    PyObject* code_obj = nullptr;
    if (!PyArg_ParseTuple(args, "|O:reset", &code_obj)) return nullptr;
    // HTTP/3 leaves before the default below is chosen, because its error codes are numbered
    // differently from HTTP/2's. It receives the unconverted object, or null if none was passed.
    if (call.c->tag == ProtocolTag::Http3) return h3_stream_reset(call.c, call.id(), code_obj);
    uint32_t code = 8; // CANCEL
    if (code_obj) {
        unsigned long v = PyLong_AsUnsignedLongMask(code_obj);
        // All ones is the error return but also the result of converting -1, so the exception
        // state tells them apart. Passing -1 is no error and yields the code 0xFFFFFFFF.
        if (v == (unsigned long)-1 && PyErr_Occurred()) return nullptr;
        code = uint32_t(v);
    }
    ConnectionObject* c = call.c;
    switch (c->tag) {
    case ProtocolTag::Http2:
        return send_result(h2_reset_stream(h2_engine(c), h2_writer(c), call.id(), code),
                           raise_h2_send_error);
    case ProtocolTag::Http1:
    // Not reached for HTTP/3, which returned above.
    case ProtocolTag::Http3:
        break;
    }
    return call.no_streams();
}

// A stream that is no longer live gives None, but a connection that fails check() raises, so
// callers must expect both outcomes.
PyObject* stream_get_send_window(PyObject* self, void*) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    ConnectionObject* c = call.c;
    switch (c->tag) {
    case ProtocolTag::Http2: {
        // Read only after the call below returns true. It is signed because an HTTP/2 window may
        // become negative when the peer lowers its initial window size, and PyLong_FromLong keeps
        // the sign.
        int32_t w;
        if (!h2_stream_send_window(h2_engine(c), call.id(), &w)) Py_RETURN_NONE;
        return PyLong_FromLong(w);
    }
    case ProtocolTag::Http3:
        return h3_stream_send_window(c, call.id());
    case ProtocolTag::Http1:
        break;
    }
    return call.no_streams();
}

// Follows the same rules as send_window: None for a stream that is not live, an exception when
// check() fails.
PyObject* stream_get_pending_bytes(PyObject* self, void*) {
    StreamCall call(self);
    if (!call.check()) return nullptr;
    ConnectionObject* c = call.c;
    switch (c->tag) {
    case ProtocolTag::Http2: {
        uint64_t n;
        if (!h2_stream_pending_bytes(h2_engine(c), call.id(), &n)) Py_RETURN_NONE;
        return PyLong_FromUnsignedLongLong(n);
    }
    case ProtocolTag::Http3:
        return h3_stream_pending_bytes(c, call.id());
    case ProtocolTag::Http1:
        break;
    }
    return call.no_streams();
}

// Takes no lock and does not check the connection: stream_new sets the id before it hands out the
// handle and no method here changes it. The id can therefore still be read after the connection
// has closed.
PyObject* stream_get_stream_id(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<StreamObject*>(self)->stream_id);
}

// cfunc is used where the signature differs from PyCFunction, that is for keyword and
// METH_FASTCALL functions. The others match it and are left uncast so that the compiler checks
// them.
PyMethodDef stream_methods[] = {
    {"send_response", cfunc(stream_send_response), METH_VARARGS | METH_KEYWORDS,
     "send_response($self, /, status, headers=None, end_stream=False)\n--\n\n"
     "Send a response head: send_response(status, headers=None, end_stream=False)."},
    {"send_informational", stream_send_informational, METH_VARARGS,
     "send_informational($self, status, headers=None, /)\n--\n\n"
     "Send an interim 1xx response head: send_informational(status, headers=None)."},
    {"send_data", stream_send_data, METH_O,
     "send_data($self, data, /)\n--\n\n"
     "Send body bytes; they wait for flow-control credit when the windows are closed."},
    {"end_message", cfunc(stream_end_message), METH_FASTCALL,
     "end_message($self, trailers=None, /)\n--\n\n"
     "End the outgoing message: end_message(trailers=None)."},
    {"reset", stream_reset, METH_VARARGS,
     "reset($self, error_code=8, /)\n--\n\n"
     "Reset the stream: reset(error_code=CANCEL)."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only from Python.
PyGetSetDef stream_getset[] = {
    {"send_window", stream_get_send_window, nullptr,
     "The stream's send window, or None if the stream is not live.", nullptr},
    {"pending_bytes", stream_get_pending_bytes, nullptr,
     "Body bytes waiting for flow-control credit, or None if the stream is not live.", nullptr},
    {"stream_id", stream_get_stream_id, nullptr, "The stream id.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type is read first because self is gone after tp_free. Instances of a type made from a spec
// own a reference to it, which is dropped last. Clearing conn may release the last reference to
// the connection and destroy it as well.
void stream_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<StreamObject*>(self)->conn);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* stream_repr(PyObject* self) {
    return PyUnicode_FromFormat(
        "Stream(stream_id=%llu)",
        (unsigned long long)reinterpret_cast<StreamObject*>(self)->stream_id);
}

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {Py_tp_doc, const_cast<char*>("A stream of an HTTP/2 or HTTP/3 connection.")},
    {0, nullptr},
};

} // namespace

// Python code cannot instantiate the type, so handles come from stream_new, which always sets
// conn. StreamCall relies on this and uses conn without a null test.
PyType_Spec stream_spec = {"velk.Stream", sizeof(StreamObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                               Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           stream_slots};

// conn must be a connection object, because StreamCall casts it without checking its type. The new
// strong reference keeps the connection alive for as long as the handle exists.
PyObject* stream_new(PyObject* conn, uint64_t stream_id) {
    PyTypeObject* tp = g.StreamType;
    // tp_alloc also takes the reference to the type that stream_dealloc gives back.
    auto* s = reinterpret_cast<StreamObject*>(tp->tp_alloc(tp, 0));
    if (!s) return nullptr;
    s->conn = Py_NewRef(conn);
    s->stream_id = stream_id;
    return reinterpret_cast<PyObject*>(s);
}

} // namespace velk
