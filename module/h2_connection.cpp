// HTTP/2 connection surface. The HTTP/2 engine is not built yet: constructing
// an H2Connection raises NotImplementedError until it lands.
#include "module/connection.h"
#include "module/stream.h"

namespace velk {

PyMethodDef h2_connection_methods[] = {{nullptr, nullptr, 0, nullptr}};
PyGetSetDef h2_connection_getset[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};
PyMethodDef stream_methods[] = {{nullptr, nullptr, 0, nullptr}};
PyGetSetDef stream_getset[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* h2_connection_new(PyTypeObject*, bool) {
    PyErr_SetString(PyExc_NotImplementedError,
                    "HTTP/2 connections are not available in this build");
    return nullptr;
}

void h2_storage_free(ConnectionObject* c) {
    c->engine = nullptr;
}

PyObject* h2_next_event(ConnectionObject*) {
    PyErr_SetString(PyExc_RuntimeError, "connection is closed");
    return nullptr;
}

} // namespace velk
