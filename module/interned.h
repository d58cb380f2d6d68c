// Shared immutable bytes objects for common header names, header values,
// methods, versions and reason phrases. Lookups return a new strong reference
// to the shared object, or null when the bytes are not one of them (no
// exception is set in that case).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/copy.h"
#include "common/span.h"

namespace velk {

// Creates every shared object, in the fixed order. Returns -1 with an
// exception set on failure.
int interned_init();

// Exact match against either form of the 27 shared header names.
PyObject* intern_header_name(ByteSpan s);
// ASCII case-insensitive match against the 27 names; returns the lowercase form.
PyObject* intern_header_name_lower(ByteSpan s);
PyObject* intern_header_value(ByteSpan s);
PyObject* intern_method(ByteSpan s);
// "1.1" or "1.0".
PyObject* intern_version(ByteSpan s);
PyObject* intern_reason(ByteSpan s);
// The shared empty bytes object (new reference; never null after init).
PyObject* empty_bytes();

// New bytes object from a span (null with MemoryError on failure).
inline PyObject* bytes_from_span(ByteSpan s) {
    // One byte goes through CPython's shared one-byte objects.
    if (s.len <= 1 || s.len > 32)
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.ptr), Py_ssize_t(s.len));
    PyObject* b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(s.len));
    if (b) copy_short(PyBytes_AS_STRING(b), s.ptr, s.len);
    return b;
}

// Header name as received: shared object when it matches, else new bytes.
PyObject* header_name_object(ByteSpan s);
// Header name folded to lowercase: shared lowercase object, else new bytes.
PyObject* header_name_lower_object(ByteSpan s);
// Header value: shared object when it matches, else new bytes.
PyObject* header_value_object(ByteSpan s);
// New (name, value) tuple with interned members where they match.
PyObject* header_tuple(ByteSpan name, ByteSpan value, bool lowercase);

} // namespace velk
