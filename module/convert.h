// Argument conversion shared by the connection methods.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/span.h"

#include <cstdint>

namespace velk {

// A bytes-like argument: exact bytes objects are borrowed with `owner` set
// (so the bytes can be retained without a copy); anything else is read
// through the buffer protocol and released when this record is destroyed.
struct BytesArg {
    ByteSpan span;
    PyObject* owner = nullptr; // borrowed; set only for exact bytes
    Py_buffer view{};
    bool has_view = false;

    BytesArg() = default;
    BytesArg(const BytesArg&) = delete;
    BytesArg& operator=(const BytesArg&) = delete;
    ~BytesArg() {
        if (has_view) PyBuffer_Release(&view);
    }
};

// Converts a bytes-like object. Returns false with the buffer protocol's
// TypeError set on failure.
bool convert_bytes_like(PyObject* o, BytesArg& out);

// The bytes conversion: bytes objects (subclasses accepted) only.
bool convert_bytes(PyObject* o, ByteSpan& out);

// The converted `headers` / `trailers` argument: spans plus the references
// keeping their bytes alive until the call returns. Up to 16 fields live
// inline; larger lists allocate.
struct HeaderFieldList {
    static constexpr uint64_t kInline = 16;
    HeaderField* fields = inline_fields;
    uint64_t len = 0;
    PyObject** refs = inline_refs;
    uint64_t nrefs = 0;
    uint64_t cap = kInline;
    HeaderField inline_fields[kInline];
    PyObject* inline_refs[2 * kInline];

    HeaderFieldList() = default;
    HeaderFieldList(const HeaderFieldList&) = delete;
    HeaderFieldList& operator=(const HeaderFieldList&) = delete;
    ~HeaderFieldList();
};

// Converts a sequence of (name, value) pairs of bytes. `None` is not accepted
// here (callers treat None as "no fields"). Returns false with TypeError or
// MemoryError set.
bool convert_header_list(PyObject* seq, HeaderFieldList& out);

} // namespace velk
