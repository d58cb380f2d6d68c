#include "module/stream.h"

#include "module/globals.h"

namespace velk {

namespace {

void stream_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<StreamObject*>(self)->conn);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* stream_repr(PyObject* self) {
    return PyUnicode_FromFormat(
        "Stream(stream_id=%llu)",
        (unsigned long long)reinterpret_cast<StreamObject*>(self)->stream_id);
}

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {Py_tp_doc, const_cast<char*>("A stream of an HTTP/2 or HTTP/3 connection.")},
    {0, nullptr},
};

} // namespace

PyType_Spec stream_spec = {"velk.Stream", sizeof(StreamObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                               Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           stream_slots};

PyObject* stream_new(PyObject* conn, uint64_t stream_id) {
    PyTypeObject* tp = g.StreamType;
    auto* s = reinterpret_cast<StreamObject*>(tp->tp_alloc(tp, 0));
    if (!s) return nullptr;
    s->conn = Py_NewRef(conn);
    s->stream_id = stream_id;
    return reinterpret_cast<PyObject*>(s);
}

} // namespace velk
