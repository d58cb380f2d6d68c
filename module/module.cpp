// Placeholder while the module surface is written.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef velk_module = {PyModuleDef_HEAD_INIT, "_velk", "velk: a sans-IO HTTP parser", -1,
                                  nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__velk(void) {
    PyObject* m = PyModule_Create2(&velk_module, 1013);
    if (!m) return nullptr;
#ifdef Py_GIL_DISABLED
    PyUnstable_Module_SetGIL(m, Py_MOD_GIL_NOT_USED);
#endif
    return m;
}
