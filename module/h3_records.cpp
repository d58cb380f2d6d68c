/*
 * Turns connection data into instances of Python result classes. Three builders convert their
 * fields to new references and hand them to call_record, which calls the class and releases them.
 * outbound_datagram_record instead allocates the instance and sets its two attributes directly.
 * The class is looked up before any field is converted, so a failed lookup leaves nothing to
 * release.
 */
#include "module/h3_records.h"

#include "module/globals.h"

namespace velk {

namespace {

// Copies the bytes, so the record does not depend on the span's memory afterwards.
PyObject* bytes_of(ByteSpan s) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.ptr), Py_ssize_t(s.len));
}

// Calls `cls` with the `n` new references in `args`, which it releases
// whatever happens; a null among them (a failed conversion) fails the call.
PyObject* call_record(PyObject* cls, PyObject** args, size_t n) {
    PyObject* result = nullptr;
    bool complete = true;
    for (size_t i = 0; i < n; i++)
        complete = complete && args[i] != nullptr;
    // The class is called only when every conversion worked; otherwise the exception of the failed
    // one stays set and null is returned.
    if (complete) result = PyObject_Vectorcall(cls, args, n, nullptr);
    for (size_t i = 0; i < n; i++)
        Py_XDECREF(args[i]);
    return result;
}

} // namespace

PyObject* close_info_record(uint64_t error_code, ByteSpan reason, bool is_application,
                            const char* cause) {
    PyObject* cls = results_class(ResultClass::CloseInfo);
    if (!cls) return nullptr;
    PyObject* args[] = {PyLong_FromUnsignedLongLong(error_code), bytes_of(reason),
                        PyBool_FromLong(is_application), PyUnicode_FromString(cause)};
    return call_record(cls, args, 4);
}

PyObject* session_ticket_record(const ReceivedTicket& t) {
    PyObject* cls = results_class(ResultClass::SessionTicket);
    if (!cls) return nullptr;
    // The order is that of the class's positional parameters, and the count passed to call_record
    // must match. None keeps an absent early data limit apart from a limit of 0.
    PyObject* args[] = {
        PyLong_FromUnsignedLong(t.lifetime),
        PyLong_FromUnsignedLong(t.age_add),
        bytes_of(t.nonce.span()),
        bytes_of(t.ticket.span()),
        bytes_of(t.extensions.span()),
        t.has_max_early_data ? PyLong_FromUnsignedLong(t.max_early_data_size) : Py_NewRef(Py_None),
        t.has_psk ? bytes_of(ByteSpan(t.psk, sizeof t.psk)) : Py_NewRef(Py_None),
    };
    return call_record(cls, args, 7);
}

PyObject* local_connection_id_record(uint64_t sequence, ByteSpan connection_id) {
    PyObject* cls = results_class(ResultClass::LocalConnectionId);
    if (!cls) return nullptr;
    PyObject* args[] = {PyLong_FromUnsignedLongLong(sequence), bytes_of(connection_id)};
    return call_record(cls, args, 2);
}

PyObject* outbound_datagram_record(ByteSpan data, const ByteSpan* peer_address) {
    PyObject* cls = results_class(ResultClass::OutboundDatagram);
    if (!cls) return nullptr;
    PyObject *data_name, *peer_name;
    if (!outbound_datagram_names(&data_name, &peer_name)) return nullptr;
    // The cast below reads type fields, which is valid only for a real class object.
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "velk.results.OutboundDatagram must be a class");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* record = type->tp_alloc(type, 0);
    if (!record) return nullptr;
    PyObject* d = bytes_of(data);
    // A null `peer_address` gives None, while an empty span gives empty bytes. If `data` failed to
    // convert, `p` stays null and no attribute is set.
    PyObject* p = d ? (peer_address ? bytes_of(*peer_address) : Py_NewRef(Py_None)) : nullptr;
    bool done = p && PyObject_GenericSetAttr(record, data_name, d) == 0 &&
                PyObject_GenericSetAttr(record, peer_name, p) == 0;
    // Setting an attribute takes its own reference, so these are released on success and failure
    // alike.
    Py_XDECREF(d);
    Py_XDECREF(p);
    if (!done) Py_CLEAR(record);
    return record;
}

} // namespace velk
