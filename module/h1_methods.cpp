// HTTP/1.1 connection methods (placeholder until the HTTP/1.1 engine lands:
// next_event reports NEED_DATA).
#include "module/connection.h"
#include "module/globals.h"

namespace velk {

PyMethodDef h1_connection_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyObject* h1_next_event(ConnectionObject*, bool) {
    return Py_NewRef(g.NEED_DATA);
}

void h1_release_python_refs(ConnectionObject*) {}

} // namespace velk
