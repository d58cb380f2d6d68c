// velk.Stream: a stream-scoped command handle. It holds only a strong
// reference to its connection and the stream id; the connection owns all
// stream state, and every method takes the connection's critical section.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace velk {

struct StreamObject {
    PyObject_HEAD PyObject* conn;
    uint64_t stream_id;
};

extern PyType_Spec stream_spec;

// New handle for `stream_id` on connection `conn` (null on failure).
PyObject* stream_new(PyObject* conn, uint64_t stream_id);

} // namespace velk
