// Module initialisation: exceptions, types, sentinels, shared bytes objects
// and constants, created once per process and kept until it ends.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module/connection.h"
#include "module/events.h"
#include "module/globals.h"
#include "module/header_block.h"
#include "module/interned.h"
#include "module/lock.h"
#include "module/private_key.h"
#include "module/process_wide.h"
#include "module/quic_functions.h"
#include "module/stream.h"

#include <atomic>

namespace velk {

// Builds the _velk extension module and fills g, the process-wide record of its types, exceptions
// and sentinels. PyInit__velk calls init_module, whose steps depend on each other: the sentinels
// are allocated from their types, and the protocol connection types need their base type first.
// The result classes and two attribute names are instead looked up on first use, by results_class
// and outbound_datagram_names. Both try an atomic read first and fall back to locking g.module, so
// init_module must have set that pointer before either runs.
ModuleGlobals g;

namespace {

// results_class indexes this array with int(ResultClass), so the order here must match the
// enumerators, and each string must be an attribute of velk.results.
const char* const kResultNames[] = {"CloseInfo", "SessionTicket", "LocalConnectionId",
                                    "OutboundDatagram", "DatagramHeader"};

// In each docstring the text before "--" is the signature Python shows for the function, so it
// must change together with the arguments. The METH_ flags decide how CPython calls the pointer
// and must fit the function's real parameters, because the casts hide a mismatch from the
// compiler.
PyMethodDef module_functions[] = {
    {"parse_datagram_header", py_parse_datagram_header, METH_O,
     "parse_datagram_header($module, datagram, /)\n--\n\n"
     "Parse the routable prefix of a received QUIC datagram: parse_datagram_header(datagram) -> "
     "DatagramHeader. Reads no connection state; for demultiplexing a shared UDP socket by "
     "connection id."},
    {"_build_version_negotiation",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_build_version_negotiation)),
     METH_FASTCALL,
     "_build_version_negotiation($module, destination_connection_id, "
     "source_connection_id, /)\n--\n\n"
     "Build a stateless QUIC Version Negotiation packet for QuicEndpoint."},
    {"_build_retry",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_build_retry)),
     METH_VARARGS | METH_KEYWORDS,
     "_build_retry($module, /, original_destination_connection_id, client_source_connection_id, "
     "server_source_connection_id, token, version=1)\n--\n\n"
     "Build a stateless QUIC v1 Retry packet for QuicEndpoint."},
    {"_p256_scalar_from_der", py_p256_scalar_from_der, METH_O,
     "_p256_scalar_from_der($module, der, /)\n--\n\n"
     "The 32-byte private scalar of an unencrypted P-256 key in DER (PKCS#8 or SEC1), for "
     "H3Connection credentials: _p256_scalar_from_der(der) -> bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 tells CPython that the module keeps its state in globals, here g, and not in
// per-module memory.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velk",
    "velk: a sans-IO HTTP parser and serializer engine for HTTP/1.1, HTTP/2 and HTTP/3.",
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Needs no null check of its own: a failed type creation passes through keep_for_process as null,
// with the exception still set for the caller.
PyTypeObject* make_type(PyType_Spec* spec, PyObject* bases = nullptr) {
    return reinterpret_cast<PyTypeObject*>(keep_for_process(PyType_FromSpecWithBases(spec, bases)));
}

// PyModule_AddObjectRef takes a reference of its own, so the pointer in g stays owned by g whether
// or not the call succeeds.
int add_type(PyObject* m, const char* name, PyTypeObject* tp) {
    return PyModule_AddObjectRef(m, name, reinterpret_cast<PyObject*>(tp));
}

PyObject* init_module() {
    PyObject* m = PyModule_Create2(&module_def, 1013);
    if (!m) return nullptr;

    // 2. Exceptions.
    if (!g.ProtocolError &&
        !(g.ProtocolError = PyErr_NewException("velk.ProtocolError", nullptr, nullptr)))
        goto fail;
    // ProtocolError is the base of both remaining exceptions and has to exist by now. Python code
    // that catches ProtocolError therefore catches either side's error.
    if (!g.RemoteProtocolError && !(g.RemoteProtocolError = PyErr_NewException(
                                        "velk.RemoteProtocolError", g.ProtocolError, nullptr)))
        goto fail;
    if (!g.LocalProtocolError && !(g.LocalProtocolError = PyErr_NewException(
                                       "velk.LocalProtocolError", g.ProtocolError, nullptr)))
        goto fail;
    if (PyModule_AddObjectRef(m, "ProtocolError", g.ProtocolError) < 0 ||
        PyModule_AddObjectRef(m, "RemoteProtocolError", g.RemoteProtocolError) < 0 ||
        PyModule_AddObjectRef(m, "LocalProtocolError", g.LocalProtocolError) < 0)
        goto fail;

    // 3. Event, header and sentinel types.
    if (!g.HeaderBlockType) {
        // The chain stops at the first type that fails, leaving its exception set for the import
        // to report.
        if (!(g.HeaderBlockType = make_type(&header_block_spec)) ||
            !(g.RequestType = make_type(&request_spec)) ||
            !(g.ResponseType = make_type(&response_spec)) ||
            !(g.DataType = make_type(&data_spec)) ||
            !(g.EndOfMessageType = make_type(&end_of_message_spec)) ||
            !(g.RstStreamType = make_type(&rst_stream_spec)) ||
            !(g.GoAwayType = make_type(&go_away_spec)) ||
            !(g.SettingsType = make_type(&settings_spec)) ||
            !(g.PingType = make_type(&ping_spec)) ||
            !(g.WindowUpdateType = make_type(&window_update_spec)) ||
            !(g.NeedDataType = make_type(&need_data_spec)) ||
            !(g.ConnectionClosedType = make_type(&connection_closed_spec)))
            goto fail;
    }

    // 4. Sentinels.
    if (!g.NEED_DATA &&
        !(g.NEED_DATA = keep_for_process(g.NeedDataType->tp_alloc(g.NeedDataType, 0))))
        goto fail;
    // Calls tp_alloc directly, which gives a zero-filled instance without going through a
    // constructor. The type must already have been made in step 3.
    if (!g.CONNECTION_CLOSED && !(g.CONNECTION_CLOSED = keep_for_process(
                                      g.ConnectionClosedType->tp_alloc(g.ConnectionClosedType, 0))))
        goto fail;

    // 5. Shared bytes objects.
    if (interned_init() < 0) goto fail;

    // 6. Types and sentinels into the module.
    if (add_type(m, "HeaderBlock", g.HeaderBlockType) < 0 ||
        add_type(m, "Request", g.RequestType) < 0 || add_type(m, "Response", g.ResponseType) < 0 ||
        add_type(m, "Data", g.DataType) < 0 ||
        add_type(m, "EndOfMessage", g.EndOfMessageType) < 0 ||
        add_type(m, "RstStream", g.RstStreamType) < 0 || add_type(m, "GoAway", g.GoAwayType) < 0 ||
        add_type(m, "Settings", g.SettingsType) < 0 || add_type(m, "Ping", g.PingType) < 0 ||
        add_type(m, "WindowUpdate", g.WindowUpdateType) < 0 ||
        PyModule_AddObjectRef(m, "NEED_DATA", g.NEED_DATA) < 0 ||
        add_type(m, "NeedData", g.NeedDataType) < 0 ||
        PyModule_AddObjectRef(m, "CONNECTION_CLOSED", g.CONNECTION_CLOSED) < 0 ||
        add_type(m, "ConnectionClosed", g.ConnectionClosedType) < 0)
        goto fail;

    // 7. The module object doubles as the process-wide lock.
    if (!g.module) g.module = Py_NewRef(m);

    // 8. Connection and stream types.
    if (!g.ConnectionType) {
        if (!(g.ConnectionType = make_type(&connection_spec))) goto fail;
        // Declared inside this block so that the jumps to fail above do not cross its
        // initialisation, which C++ forbids.
        PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(g.ConnectionType));
        if (!bases) goto fail;
        g.H1ConnectionType = make_type(&h1_connection_spec, bases);
        // Each type is tried only if the one before it succeeded. One failure leaves
        // H3ConnectionType null, so bases can be released once and a single test afterwards covers
        // all three types.
        g.H2ConnectionType = g.H1ConnectionType ? make_type(&h2_connection_spec, bases) : nullptr;
        g.H3ConnectionType = g.H2ConnectionType ? make_type(&h3_connection_spec, bases) : nullptr;
        Py_DECREF(bases);
        if (!g.H3ConnectionType) goto fail;
        if (!(g.StreamType = make_type(&stream_spec))) goto fail;
    }

    // 9. Connection types and constants.
    if (add_type(m, "Connection", g.ConnectionType) < 0 ||
        add_type(m, "H1Connection", g.H1ConnectionType) < 0 ||
        add_type(m, "H2Connection", g.H2ConnectionType) < 0 ||
        add_type(m, "H3Connection", g.H3ConnectionType) < 0 ||
        add_type(m, "Stream", g.StreamType) < 0 || PyModule_AddIntConstant(m, "SERVER", 1) < 0 ||
        PyModule_AddIntConstant(m, "CLIENT", 2) < 0 || PyModule_AddIntConstant(m, "HTTP1", 1) < 0 ||
        PyModule_AddIntConstant(m, "HTTP2", 2) < 0 || PyModule_AddIntConstant(m, "HTTP3", 3) < 0)
        goto fail;

        // 10. Safe without the GIL.
#ifdef Py_GIL_DISABLED
    if (PyUnstable_Module_SetGIL(m, Py_MOD_GIL_NOT_USED) < 0) goto fail;
#endif
    return m;

// Only the module object is released here. What g already holds keeps its own references.
fail:
    Py_DECREF(m);
    return nullptr;
}

} // namespace

// The cached pointers below are written once, under the module's lock, and
// read without it afterwards: per-datagram and per-request calls must not
// take the one process-wide lock (every thread would queue on it).
namespace {
// The acquire load pairs with the release store in publish: a thread that sees a non-null pointer
// also sees everything written before it was stored.
PyObject* load_cached(PyObject*& slot) {
    return std::atomic_ref<PyObject*>(slot).load(std::memory_order_acquire);
}
// Called with the module's lock held, and only once the object is complete, since readers may use
// it at once without locking.
void publish(PyObject*& slot, PyObject* o) {
    std::atomic_ref<PyObject*>(slot).store(o, std::memory_order_release);
}
} // namespace

// Returns a borrowed reference owned by g.results, which callers must not release, or null with
// the exception set. A failed lookup stores nothing, so the next call tries again.
PyObject* results_class(ResultClass which) {
    int i = int(which);
    if (PyObject* cached = load_cached(g.results[i])) return cached;
    PyObject* cls = nullptr;
    ObjectLock lock(g.module);
    // Another thread may have filled the slot while this one waited for the lock.
    if (g.results[i]) return g.results[i];
    PyObject* mod = PyImport_ImportModule("velk.results");
    if (!mod) return nullptr;
    cls = PyObject_GetAttrString(mod, kResultNames[i]);
    Py_DECREF(mod);
    if (!cls) return nullptr;
    publish(g.results[i], cls); // kept for the life of the process
    return cls;
}

// Both results are borrowed references that g keeps. On false an exception is set and neither
// output has been written.
bool outbound_datagram_names(PyObject** data, PyObject** peer_address) {
    // attr_peer_address is published last: once it is seen, both are set.
    if (PyObject* p = load_cached(g.attr_peer_address)) {
        *data = g.attr_data;
        *peer_address = p;
        return true;
    }
    ObjectLock lock(g.module);
    // Both strings are created before either is stored, so a failure leaves both slots empty and a
    // later call starts afresh.
    if (!g.attr_data) {
        PyObject* d = PyUnicode_InternFromString("data");
        if (!d) return false;
        PyObject* p = PyUnicode_InternFromString("peer_address");
        if (!p) {
            Py_DECREF(d);
            return false;
        }
        g.attr_data = d; // kept for the life of the process
        publish(g.attr_peer_address, p);
    }
    *data = g.attr_data;
    *peer_address = g.attr_peer_address;
    return true;
}

} // namespace velk

// CPython finds this function by name, PyInit_ followed by the module name _velk, hence the double
// underscore.
PyMODINIT_FUNC PyInit__velk(void) {
    return velk::init_module();
}
