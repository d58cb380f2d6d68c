/*
 * Defines the Python connection types: a factory type that picks a protocol from its arguments,
 * and three concrete types that share one object layout. Construction checks role and protocol,
 * then builds the HTTP/1.1 engine inside the object or hands over to the HTTP/2 or HTTP/3 hook.
 * Afterwards the tag steers both next_event and deallocation to the right engine, while a null
 * engine pointer marks a closed connection. The concrete slot tables name neither of those two
 * functions, so they depend on inheriting them from the factory type.
 */
#include "module/connection.h"

#include "module/globals.h"

#include <new>

namespace velk {

namespace {

const char kFactoryMsg[] = "velk.Connection is a factory and cannot be subclassed; call "
                           "velk.Connection(role, protocol=...) to build an H1/H2/H3Connection";

// Parses `role` and `protocol`. `fixed` is the concrete type's own protocol
// (0 for the factory); it is also the default. Returns false with the
// exception set.
bool parse_role_protocol(PyObject* args, PyObject* kwargs, long fixed, bool* is_client,
                         long* protocol) {
    long role = 0;
    // With no protocol argument the factory falls back to 1 (HTTP/1.1), while a concrete type uses
    // its own number, so H2Connection(1) parses as protocol 2.
    long proto = fixed ? fixed : 1;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    bool no_kwargs = kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0;
    // Fast path for purely positional calls. Other shapes, including no arguments or more than
    // two, go to PyArg_ParseTupleAndKeywords, which also raises the TypeError for a wrong count.
    if (no_kwargs && (nargs == 1 || nargs == 2)) {
        role = PyLong_AsLong(PyTuple_GET_ITEM(args, 0));
        // PyLong_AsLong returns -1 both for an error and for a real -1. Only the pending exception
        // tells them apart; a real -1 goes on to the range check and gets its ValueError.
        if (role == -1 && PyErr_Occurred()) return false;
        if (nargs == 2) {
            proto = PyLong_AsLong(PyTuple_GET_ITEM(args, 1));
            if (proto == -1 && PyErr_Occurred()) return false;
        }
    } else {
        static const char* kwlist[] = {"role", "protocol", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "l|l", const_cast<char**>(kwlist), &role,
                                         &proto))
            return false;
    }
    if (role != 1 && role != 2) {
        PyErr_SetString(PyExc_ValueError, "role must be velk.SERVER or velk.CLIENT");
        return false;
    }
    if (proto < 1 || proto > 3) {
        PyErr_SetString(PyExc_ValueError, "protocol must be velk.HTTP1, velk.HTTP2, or velk.HTTP3");
        return false;
    }
    // Comes after the range check, so the message fits the mistake: for H2Connection, protocol 4
    // is out of range, while protocol 3 is valid but does not match.
    if (fixed && proto != fixed) {
        PyErr_SetString(PyExc_ValueError, "protocol does not match this Connection subclass; "
                                          "construct velk.Connection to choose by protocol");
        return false;
    }
    *is_client = role == 2;
    *protocol = proto;
    return true;
}

// Builds the HTTP/1.1 engine in place, inside the Python object, so `engine` points into the
// object's own storage and there is no second allocation that could fail.
PyObject* h1_connection_build(PyTypeObject* type, bool is_client) {
    auto* c = reinterpret_cast<ConnectionObject*>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    c->engine = nullptr;
    // tp_alloc runs no C++ constructor and the union's own constructor is empty, so the engine
    // must be constructed here by hand and destroyed by hand in connection_dealloc.
    new (&c->storage.h1) Http1Engine();
    h1_init(c->storage.h1, is_client);
    c->tag = ProtocolTag::Http1;
    c->engine = &c->storage.h1;
    return reinterpret_cast<PyObject*>(c);
}

// The protocol peek of the factory: true when the arguments select HTTP/3.
bool peek_is_http3(PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) >= 2) {
        long v = PyLong_AsLong(PyTuple_GET_ITEM(args, 1));
        if (v == -1 && PyErr_Occurred())
            PyErr_Clear();
        else
            return v == 3;
    }
    if (kwargs) {
        PyObject* p = nullptr;
        // Hands back a strong reference, or null without an exception when the key is absent;
        // hence the separate null test and the Py_DECREF once the value is read.
        if (PyDict_GetItemStringRef(kwargs, "protocol", &p) < 0) {
            PyErr_Clear();
            return false;
        }
        if (!p) return false;
        long v = PyLong_AsLong(p);
        Py_DECREF(p);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return v == 3;
    }
    return false;
}

PyObject* connection_factory(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The concrete types have their own tp_new, so a different type arriving here is a subclass
    // made in Python, which has no protocol of its own.
    if (type != g.ConnectionType) {
        PyErr_SetString(PyExc_TypeError, kFactoryMsg);
        return nullptr;
    }
    if (peek_is_http3(args, kwargs)) return h3_connection_new(g.H3ConnectionType, args, kwargs);
    bool is_client;
    long protocol;
    if (!parse_role_protocol(args, kwargs, 0, &is_client, &protocol)) return nullptr;
    if (protocol == 2) return h2_connection_new(g.H2ConnectionType, is_client);
    // The peek and the parse convert the argument separately, and an object with its own __index__
    // may answer differently each time. Without this branch a late 3 would fall through to
    // HTTP/1.1.
    if (protocol == 3) return h3_connection_new(g.H3ConnectionType, args, kwargs);
    return h1_connection_build(g.H1ConnectionType, is_client);
}

PyObject* h1_connection_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    bool is_client;
    long protocol;
    if (!parse_role_protocol(args, kwargs, 1, &is_client, &protocol)) return nullptr;
    return h1_connection_build(type, is_client);
}

PyObject* h2_connection_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    bool is_client;
    long protocol;
    if (!parse_role_protocol(args, kwargs, 2, &is_client, &protocol)) return nullptr;
    return h2_connection_new(type, is_client);
}

// Passes the arguments on unparsed, since parse_role_protocol would refuse the HTTP/3 keyword
// options.
PyObject* h3_connection_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return h3_connection_new(type, args, kwargs);
}

void connection_dealloc(PyObject* self) {
    ConnectionObject* c = as_conn(self);
    // Read before tp_free, since `self` is gone after it. Instances of types built from a
    // PyType_Spec own a reference to their type, which the last line gives back.
    PyTypeObject* tp = Py_TYPE(self);
    switch (c->tag) {
    case ProtocolTag::Http1:
        // tp_alloc zeroes the object, so one whose construction stopped early reads as tag Http1
        // with a null engine, and is skipped here instead of destroying an engine that was never
        // constructed.
        if (c->engine) {
            // The order matters: Python references are released while the engine still records
            // them, then its resources are freed, and the destructor runs last.
            h1_release_python_refs(c);
            h1_free(c->storage.h1);
            c->storage.h1.~Http1Engine();
            c->engine = nullptr;
        }
        break;
    case ProtocolTag::Http2:
        h2_storage_free(c);
        break;
    case ProtocolTag::Http3:
        h3_storage_free(c);
        break;
    }
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* connection_next_event(PyObject* self, PyObject*) {
    ConnectionObject* c = as_conn(self);
    // Taken before the open check, so that the check and the engine call see the same state when
    // several threads use the connection.
    ObjectLock lock(self);
    if (!conn_check_open(c)) return nullptr;
    switch (c->tag) {
    case ProtocolTag::Http1:
        return h1_next_event(c, false);
    case ProtocolTag::Http2:
        return h2_next_event(c);
    case ProtocolTag::Http3:
        return h3_next_event(c);
    }
    return nullptr;
}

PyMethodDef connection_methods[] = {
    {"next_event", connection_next_event, METH_NOARGS,
     "next_event($self, /)\n--\n\n"
     "Return the next parse event, or NEED_DATA."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new here is the factory. Each concrete table must supply its own, or it would inherit this
// one and fail its type check.
PyType_Slot connection_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(connection_factory)},
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_methods, connection_methods},
    {Py_tp_doc, const_cast<char*>("Connection(role, protocol=1)\n--\n\n"
                                  "Connection(role, protocol=HTTP1, **options): build an "
                                  "H1Connection, H2Connection or H3Connection.")},
    {0, nullptr},
};

PyType_Slot h1_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(h1_connection_tp_new)},
    {Py_tp_methods, h1_connection_methods},
    {Py_tp_doc, const_cast<char*>("H1Connection(role, protocol=1)\n--\n\n"
                                  "H1Connection(role, protocol=HTTP1): an HTTP/1.1 connection.")},
    {0, nullptr},
};

PyType_Slot h2_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(h2_connection_tp_new)},
    {Py_tp_methods, h2_connection_methods},
    {Py_tp_getset, h2_connection_getset},
    {Py_tp_doc, const_cast<char*>("H2Connection(role, protocol=2)\n--\n\n"
                                  "H2Connection(role, protocol=HTTP2): an HTTP/2 connection.")},
    {0, nullptr},
};

PyType_Slot h3_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(h3_connection_tp_new)},
    {Py_tp_methods, h3_connection_methods},
    {Py_tp_doc,
     const_cast<char*>("H3Connection(role, protocol=3, *, credentials=None, transport_params=None, "
                       "random=None, ephemeral_seed=None, alpn=None, connection_id=None, "
                       "server_name=None, server_certificate=None, resumption=None, "
                       "obfuscated_ticket_age=None, early_data=None, "
                       "remembered_transport_params=None, validation_token=None, "
                       "handshake_timeout=None, max_stream_window=None, "
                       "max_connection_window=None, secrets_log=None, qlog=None)\n--\n\n"
                       "H3Connection(role, protocol=HTTP3, *, ...): an HTTP/3 connection over "
                       "QUIC. A client starts its TLS handshake here; a server keeps its TLS "
                       "configuration for its first datagram.\n\n"
                       "handshake_timeout: microseconds (the clock of now) the handshake may "
                       "take, 1..3600000000; None: 10 s. A connection whose handshake is not "
                       "confirmed by then closes silently (handshake_timed_out()). It counts "
                       "from a server's first datagram and from a client's first "
                       "receive_datagram or handle_timeout.\n"
                       "max_stream_window, max_connection_window: bytes the receive windows "
                       "may grow to, 0..2**62-1; None: 16 MiB per stream, 24 MiB for the "
                       "connection. Windows start at the transport parameters' initial "
                       "values and double while the application consumes data in less than "
                       "two round trips per update; a cap at or below the initial value keeps "
                       "that window fixed.\n"
                       "transport_params without max_idle_timeout announce 30000 ms; an "
                       "explicit 0 announces none (no idle timeout once the handshake is done "
                       "when the peer announces none either).\n"
                       "secrets_log, a writable text file object, receives the connection's TLS "
                       "traffic secrets as NSS key log lines (the SSLKEYLOGFILE format) for "
                       "decrypting packet captures; qlog, one too, receives the connection's "
                       "qlog event log (JSON-SEQ records: packets sent and received with their "
                       "frames, losses, recovery metrics, key updates, the close), on the "
                       "caller's clock in milliseconds.")},
    {0, nullptr},
};

// Lacks Py_TPFLAGS_BASETYPE, so Python code cannot subclass the concrete types, and immutability
// keeps it from replacing their attributes.
constexpr unsigned kConcreteFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

} // namespace

// Py_TPFLAGS_BASETYPE is added so that other types can derive from this one. Python code can then
// create a subclass too, but calling it ends in connection_factory's TypeError.
PyType_Spec connection_spec = {"velk.Connection", sizeof(ConnectionObject), 0,
                               kConcreteFlags | Py_TPFLAGS_BASETYPE, connection_slots};
PyType_Spec h1_connection_spec = {"velk.H1Connection", sizeof(ConnectionObject), 0, kConcreteFlags,
                                  h1_slots};
PyType_Spec h2_connection_spec = {"velk.H2Connection", sizeof(ConnectionObject), 0, kConcreteFlags,
                                  h2_slots};
PyType_Spec h3_connection_spec = {"velk.H3Connection", sizeof(ConnectionObject), 0, kConcreteFlags,
                                  h3_slots};

// Works for all three protocols without looking at the tag, because `engine` is set for whichever
// engine the object owns. Callers return null at once on false, as the exception is already set.
bool conn_check_open(ConnectionObject* c) {
    if (c->engine) return true;
    PyErr_SetString(PyExc_RuntimeError, "connection is closed");
    return false;
}

} // namespace velk
