// PyMethodDef stores every method as a PyCFunction; functions taking keywords
// (METH_VARARGS | METH_KEYWORDS) have another signature and are cast through
// a generic function pointer, as CPython itself expects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velk {

template <typename F> constexpr PyCFunction cfunc(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

} // namespace velk
