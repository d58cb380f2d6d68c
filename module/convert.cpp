#include "module/convert.h"

#include <cstdlib>
#include <cstring>

namespace velk {

bool convert_bytes_like(PyObject* o, BytesArg& out) {
    if (PyBytes_CheckExact(o)) {
        out.span = ByteSpan(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)),
                            uint64_t(PyBytes_GET_SIZE(o)));
        out.owner = o;
        return true;
    }
    if (PyObject_GetBuffer(o, &out.view, PyBUF_SIMPLE) < 0) return false;
    out.has_view = true;
    out.span = ByteSpan(static_cast<const uint8_t*>(out.view.buf), uint64_t(out.view.len));
    return true;
}

bool arg_count(const char* fname, Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max) {
    if (nargs >= min && nargs <= max) return true;
    const Py_ssize_t n = nargs < min ? min : max;
    PyErr_Format(PyExc_TypeError, "%s() takes %s %zd argument%s (%zd given)", fname,
                 min == max    ? "exactly"
                 : nargs < min ? "at least"
                               : "at most",
                 n, n == 1 ? "" : "s", nargs);
    return false;
}

bool arg_u64_mask(const char* fname, PyObject* o, int pos, unsigned long long* out) {
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument %d must be int, not %.50s", fname, pos,
                     Py_TYPE(o)->tp_name);
        return false;
    }
    *out = PyLong_AsUnsignedLongLongMask(o);
    return !(*out == static_cast<unsigned long long>(-1) && PyErr_Occurred());
}

bool arg_long(PyObject* o, long* out) {
    *out = PyLong_AsLong(o);
    return !(*out == -1 && PyErr_Occurred());
}

bool convert_bytes(PyObject* o, ByteSpan& out) {
    char* p;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(o, &p, &n) < 0) return false;
    out = ByteSpan(p, uint64_t(n));
    return true;
}

bool check_status(long status) {
    if (status < 0 || status >= 1000) {
        PyErr_SetString(PyExc_ValueError, "status code out of range");
        return false;
    }
    return true;
}

bool check_informational_status(long status, const char* message_101) {
    if (status < 100 || status > 199) {
        PyErr_SetString(PyExc_ValueError, "informational status code must be in 100..199");
        return false;
    }
    if (status == 101) {
        PyErr_SetString(PyExc_ValueError, message_101);
        return false;
    }
    return true;
}

HeaderFieldList::~HeaderFieldList() {
    for (uint64_t i = 0; i < nrefs; i++)
        Py_DECREF(refs[i]);
    if (fields != inline_fields) std::free(fields);
    if (refs != inline_refs) std::free(refs);
#ifdef Py_GIL_DISABLED
    if (copied != inline_copied) std::free(copied);
#endif
}

namespace {

bool reserve(HeaderFieldList& out, uint64_t n) {
    if (n <= out.cap) return true;
    if (n > (uint64_t(PY_SSIZE_T_MAX) / (2 * sizeof(PyObject*)))) {
        PyErr_NoMemory();
        return false;
    }
    auto* f = static_cast<HeaderField*>(std::malloc(n * sizeof(HeaderField)));
    auto* r = static_cast<PyObject**>(std::malloc(2 * n * sizeof(PyObject*)));
    if (!f || !r) {
        std::free(f);
        std::free(r);
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(f, out.fields, out.len * sizeof(HeaderField));
    std::memcpy(r, out.refs, out.nrefs * sizeof(PyObject*));
    if (out.fields != out.inline_fields) std::free(out.fields);
    if (out.refs != out.inline_refs) std::free(out.refs);
    out.fields = f;
    out.refs = r;
    out.cap = n;
    return true;
}

bool push_ref(HeaderFieldList& out, PyObject* o) {
    // Two references per field at most; grow if a concurrent resize made the
    // sequence longer than the length read at the start.
    if (out.nrefs >= 2 * out.cap && !reserve(out, out.cap * 2)) {
        Py_DECREF(o);
        return false;
    }
    out.refs[out.nrefs++] = o;
    return true;
}

bool push_field(HeaderFieldList& out, ByteSpan name, ByteSpan value) {
    if (out.len >= out.cap && !reserve(out, out.cap * 2)) return false;
    out.fields[out.len++] = HeaderField{name, value};
    return true;
}

inline ByteSpan bytes_span(PyObject* b) {
    return ByteSpan(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b)),
                    uint64_t(PyBytes_GET_SIZE(b)));
}

// Tries the fast shape: an exact tuple of at least two exact bytes objects.
// `item` must be a strong reference owned by `out.refs` for as long as the
// spans are used.
bool fast_pair(PyObject* item, ByteSpan& name, ByteSpan& value) {
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) < 2) return false;
    PyObject* n = PyTuple_GET_ITEM(item, 0);
    PyObject* v = PyTuple_GET_ITEM(item, 1);
    if (!PyBytes_CheckExact(n) || !PyBytes_CheckExact(v)) return false;
    name = bytes_span(n);
    value = bytes_span(v);
    return true;
}

#ifdef Py_GIL_DISABLED
// Converts a list whose items are all fast pairs by copying their bytes into
// `out` (the list's lock is held by the caller, so the items stay put while
// they are read). No item's reference count is touched: pairs that are
// constants are shared by every thread that sends them, and counting
// references on them from several threads makes the threads fight over
// their cache lines. 1 when done, 0 when an item is not a fast pair (nothing
// kept), -1 with MemoryError set.
int copy_fast_pairs(PyObject* list, HeaderFieldList& out) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (!reserve(out, uint64_t(n))) return -1;
    uint64_t total = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        ByteSpan name, value;
        if (!fast_pair(PyList_GET_ITEM(list, i), name, value)) {
            out.len = 0;
            return 0;
        }
        out.fields[out.len++] = HeaderField{name, value};
        total += name.len + value.len; // each below 2^63, so no wrap for any real list
    }
    uint8_t* dst = out.inline_copied;
    if (total > HeaderFieldList::kInlineCopy) {
        dst = static_cast<uint8_t*>(std::malloc(total));
        if (!dst) {
            PyErr_NoMemory();
            return -1;
        }
        out.copied = dst;
    }
    auto copy = [&dst](ByteSpan from) {
        if (from.len) std::memcpy(dst, from.ptr, from.len);
        const ByteSpan to(dst, from.len);
        dst += from.len;
        return to;
    };
    for (uint64_t i = 0; i < out.len; i++)
        out.fields[i] = HeaderField{copy(out.fields[i].name), copy(out.fields[i].value)};
    return 1;
}
#endif

bool general_item(PyObject* seq, Py_ssize_t i, HeaderFieldList& out) {
    PyObject* item = PySequence_GetItem(seq, i);
    if (!item) return false;
    PyObject* n = PySequence_GetItem(item, 0);
    PyObject* v = n ? PySequence_GetItem(item, 1) : nullptr;
    Py_DECREF(item);
    if (!n || !v) {
        Py_XDECREF(n);
        Py_XDECREF(v);
        PyErr_SetString(PyExc_TypeError, "each header must be a (name, value) pair");
        return false;
    }
    if (!push_ref(out, n)) {
        Py_DECREF(v);
        return false;
    }
    if (!push_ref(out, v)) return false;
    ByteSpan ns, vs;
    if (!convert_bytes(n, ns) || !convert_bytes(v, vs)) return false;
    return push_field(out, ns, vs);
}

} // namespace

bool convert_header_list(PyObject* seq, HeaderFieldList& out) {
    Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "headers must be a sequence of (name, value) pairs");
        return false;
    }
    if (!reserve(out, uint64_t(n))) return false;
    if (PyList_CheckExact(seq)) {
#ifndef Py_GIL_DISABLED
        // With the GIL nothing else runs while this loop reads the list (it
        // calls no Python code), so it sees the list as it is at one instant.
        Py_ssize_t i = 0;
        for (; i < n && i < PyList_GET_SIZE(seq); i++) {
            PyObject* item = PyList_GET_ITEM(seq, i);
            ByteSpan name, value;
            if (!fast_pair(item, name, value)) break;
            if (!push_ref(out, Py_NewRef(item))) return false;
            if (!push_field(out, name, value)) return false;
        }
        if (i == n) return true;
        out.len = 0; // start over from a snapshot
#else
        int copied;
        Py_BEGIN_CRITICAL_SECTION(seq);
        copied = copy_fast_pairs(seq, out);
        Py_END_CRITICAL_SECTION();
        if (copied != 0) return copied > 0;
#endif
        // Another thread may change the list at any moment (and converting an
        // item that is not a plain pair of bytes may run Python code that
        // does): convert a snapshot taken under the list's own lock, so the
        // fields are the list as it was at one instant.
        PyObject* snapshot = PyList_AsTuple(seq);
        if (!snapshot || !push_ref(out, snapshot)) return false;
        seq = snapshot;
        n = PyTuple_GET_SIZE(snapshot);
        if (!reserve(out, uint64_t(n))) return false;
    }
    Py_ssize_t i = 0;
    if (PyTuple_CheckExact(seq)) {
        // Tuples are immutable: their items stay alive with the tuple, which
        // the caller's argument (or `out`, for a snapshot) keeps alive for
        // the whole call.
        for (; i < n; i++) {
            ByteSpan name, value;
            if (!fast_pair(PyTuple_GET_ITEM(seq, i), name, value)) break;
            if (!push_field(out, name, value)) return false;
        }
    }
    for (; i < n; i++)
        if (!general_item(seq, i, out)) return false;
    return true;
}

bool convert_request_args(PyObject* const* args, Py_ssize_t nargs, RequestArgs& out) {
    return arg_count("send_request", nargs, 4, 4) && convert_bytes(args[0], out.method) &&
           convert_bytes(args[1], out.target) && convert_bytes(args[2], out.version) &&
           convert_header_list(args[3], out.fields);
}

} // namespace velk
