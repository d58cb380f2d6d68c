// Stateless module functions serving a Python QuicEndpoint.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velk {

PyObject* py_parse_datagram_header(PyObject* module, PyObject* datagram);
PyObject* py_build_version_negotiation(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* py_build_retry(PyObject* module, PyObject* args, PyObject* kwargs);

} // namespace velk
