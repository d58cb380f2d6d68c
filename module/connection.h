// The connection object: one per transport connection, owning exactly one
// protocol engine selected by a one-byte protocol tag fixed at construction.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "http1/engine.h"
#include "module/lock.h"

#include <cstdint>

namespace velk {

enum class ProtocolTag : uint8_t { Http1 = 0, Http2 = 1, Http3 = 2 };

struct H2Engine;
struct FrameWriter;
struct H3Conn;

// HTTP/2: separately allocated engine and frame writer.
struct H2Storage {
    H2Engine* engine;
    FrameWriter* writer;
};

// HTTP/3: the HTTP/3-over-QUIC connection state, and the caller's log files
// (strong references, or null) with the key log labels already written
// (module/h3_debug_logs.h).
struct H3Storage {
    H3Conn* conn;
    PyObject* secrets_log;
    PyObject* qlog;
    uint8_t secrets_logged;
};

struct ConnectionObject {
    PyObject_HEAD
        // The engine this object owns, or null once closed.
        void* engine;
    union Storage {
        Http1Engine h1;
        H2Storage h2;
        H3Storage h3;
        Storage() {}
        ~Storage() {}
    } storage;
    ProtocolTag tag;
};

inline ConnectionObject* as_conn(PyObject* o) {
    return reinterpret_cast<ConnectionObject*>(o);
}

// The HTTP/2 engine and frame writer of a connection tagged Http2.
inline H2Engine& h2_engine(ConnectionObject* c) {
    return *c->storage.h2.engine;
}
inline FrameWriter& h2_writer(ConnectionObject* c) {
    return *c->storage.h2.writer;
}

extern PyType_Spec connection_spec, h1_connection_spec, h2_connection_spec, h3_connection_spec,
    stream_spec;

// True when the connection has an engine; otherwise raises RuntimeError
// "connection is closed" and returns false. Every connection method's first
// check: a method descriptor only accepts its own concrete type, whose
// protocol tag is fixed at construction.
bool conn_check_open(ConnectionObject* c);

// HTTP/1.1 next_event; `eager` selects the eager header list. Called with the
// connection's critical section held.
PyObject* h1_next_event(ConnectionObject* c, bool eager);
// Releases per-object Python references the HTTP/1.1 engine holds (for
// example retained input). Called from dealloc before h1_free.
void h1_release_python_refs(ConnectionObject* c);

// Method tables of the concrete types (defined with their methods).
extern PyMethodDef h1_connection_methods[];
extern PyMethodDef h2_connection_methods[];
extern PyGetSetDef h2_connection_getset[];
extern PyMethodDef h3_connection_methods[];

// HTTP/2 and HTTP/3 hooks: construction of the engine storage, release, and
// next_event. Defined beside each engine's surface.
PyObject* h2_connection_new(PyTypeObject* type, bool is_client);
void h2_storage_free(ConnectionObject* c);
PyObject* h2_next_event(ConnectionObject* c);
PyObject* h3_connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void h3_storage_free(ConnectionObject* c);
PyObject* h3_next_event(ConnectionObject* c);

} // namespace velk
