// Critical-section guards. On the free-threaded build they take CPython's
// per-object critical sections; on the regular build the GIL already
// serialises calls and they compile to nothing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velk {

// Holds the critical section of one object (a connection) for its lifetime.
class ObjectLock {
  public:
    explicit ObjectLock(PyObject* op) {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_Begin(&cs_, op);
#else
        (void)op;
#endif
    }
    ~ObjectLock() {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_End(&cs_);
#endif
    }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

  private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection cs_;
#endif
};

// Holds the critical sections of two objects together (CPython takes them in
// a fixed order, so two threads locking the same pair cannot deadlock).
class ObjectLock2 {
  public:
    ObjectLock2(PyObject* a, PyObject* b) {
#ifdef Py_GIL_DISABLED
        PyCriticalSection2_Begin(&cs_, a, b);
#else
        (void)a;
        (void)b;
#endif
    }
    ~ObjectLock2() {
#ifdef Py_GIL_DISABLED
        PyCriticalSection2_End(&cs_);
#endif
    }
    ObjectLock2(const ObjectLock2&) = delete;
    ObjectLock2& operator=(const ObjectLock2&) = delete;

  private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection2 cs_;
#endif
};

} // namespace velk
