// Placeholder until the QUIC wire codec lands.
#include "module/quic_functions.h"

namespace velk {

static PyObject* not_yet() {
    PyErr_SetString(PyExc_NotImplementedError, "QUIC support is not available in this build");
    return nullptr;
}

PyObject* py_parse_datagram_header(PyObject*, PyObject*) {
    return not_yet();
}
PyObject* py_build_version_negotiation(PyObject*, PyObject* const*, Py_ssize_t) {
    return not_yet();
}
PyObject* py_build_retry(PyObject*, PyObject*, PyObject*) {
    return not_yet();
}

} // namespace velk
