// Objects made at module initialisation that live for the whole process
// (types, sentinels, shared bytes objects).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace velk {

// Returns `o` after making it immortal on the free-threaded build: every
// thread's per-request code takes and drops references to these objects
// (each event holds its type, each parsed method or header name an interned
// bytes object), and on that build such reference counting from threads
// other than the creator is an atomic operation on the object's one cache
// line, which all cores then fight over. An immortal object's count is never
// touched. Only for objects this module creates and never releases, called
// before any other thread can see them. Null passes through; nothing changes
// on the regular build, where the GIL already serialises the counts.
inline PyObject* keep_for_process(PyObject* o) {
#ifdef Py_GIL_DISABLED
    if (o) {
        o->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
        o->ob_ref_shared = 0;
    }
#endif
    return o;
}

} // namespace velk
