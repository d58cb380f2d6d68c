// Argument and result conversion shared by the connection and stream methods.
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

// Positional arguments of a METH_FASTCALL method: between `min` and `max`.
// False with TypeError set, worded as the argument parser words it.
bool arg_count(const char* fname, Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max);

// An unsigned 64-bit argument as the parser's "K" format takes it: an int,
// reduced modulo 2^64. `pos` counts from 1 for the message. False with
// TypeError set.
bool arg_u64_mask(const char* fname, PyObject* o, int pos, unsigned long long* out);

// A C long argument as the parser's "l" format takes it (an int or an object
// with __index__). False with TypeError or OverflowError set.
bool arg_long(PyObject* o, long* out);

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
#ifdef Py_GIL_DISABLED
    // Bytes copied out of a list's pairs (see convert_header_list); small
    // lists fit inline.
    static constexpr uint64_t kInlineCopy = 512;
    uint8_t* copied = inline_copied;
    uint8_t inline_copied[kInlineCopy];
#endif

    HeaderFieldList() = default;
    HeaderFieldList(const HeaderFieldList&) = delete;
    HeaderFieldList& operator=(const HeaderFieldList&) = delete;
    ~HeaderFieldList();
};

// Converts a sequence of (name, value) pairs of bytes. `None` is not accepted
// here (callers treat None as "no fields"). Returns false with TypeError or
// MemoryError set.
bool convert_header_list(PyObject* seq, HeaderFieldList& out);

// The arguments of send_request(method, target, version, headers), the same
// on every protocol.
struct RequestArgs {
    ByteSpan method, target, version;
    HeaderFieldList fields;
};

// Checks the count (exactly four) and converts them in order. False with
// TypeError or MemoryError set.
bool convert_request_args(PyObject* const* args, Py_ssize_t nargs, RequestArgs& out);

// Converts an optional `headers` / `trailers` argument: None or absent (null)
// means no fields.
inline bool optional_fields(PyObject* o, HeaderFieldList& out) {
    if (o == nullptr || o == Py_None) return true;
    return convert_header_list(o, out);
}

// The status argument of send_response, range-checked as the signed value
// before any narrowing. False with ValueError set.
bool check_status(long status);

// The status argument of send_informational: 100..199 and not 101, which
// raises ValueError with `message_101` (each protocol says why it is not
// interim). False with ValueError set.
bool check_informational_status(long status, const char* message_101);

// The result of data_to_send: the engine's pending output as a new bytes
// object. `consume(len)` forgets those bytes once the object exists; on
// failure nothing is consumed and null is returned with the exception set.
template <typename Consume> PyObject* take_output(ByteSpan pending, Consume&& consume) {
    PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(pending.ptr),
                                            Py_ssize_t(pending.len));
    if (b) consume(pending.len);
    return b;
}

} // namespace velk
