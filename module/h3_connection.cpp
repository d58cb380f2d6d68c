// HTTP/3 connection surface. The QUIC transport is not built yet:
// constructing an H3Connection raises NotImplementedError until it lands.
#include "module/connection.h"

namespace velk {

PyMethodDef h3_connection_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyObject* h3_connection_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError,
                    "HTTP/3 connections are not available in this build");
    return nullptr;
}

void h3_storage_free(ConnectionObject* c) {
    c->engine = nullptr;
}

PyObject* h3_next_event(ConnectionObject*) {
    PyErr_SetString(PyExc_RuntimeError, "connection is closed");
    return nullptr;
}

} // namespace velk
