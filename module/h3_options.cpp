// The H3Connection constructor: keyword options parsed and checked in a
// fixed order, then the role's configuration built into the connection's
// HTTP/3 storage. The first failure raises and nothing is kept.
#include "module/connection.h"

#include "common/varint.h"
#include "crypto/crypto.h"
#include "h3conn/h3conn.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/globals.h"
#include "module/h3_config.h"
#include "module/h3_debug_logs.h"

#include <cstring>
#include <new>

namespace velk {

namespace {

// A client Initial travels in a datagram of 1200 bytes, and the validation
// token rides in every one of them. With the longest header around it (both
// connection IDs of 20 bytes, two-byte token length and Length fields, a
// four-byte packet number) and the AEAD tag, 71 bytes are taken; a packet
// still needs room for one frame, which the send path pads to 20 bytes.
constexpr uint64_t kMaxValidationTokenLength = 1200 - 71 - 20;

// The options after `role` and `protocol`, in keyword order; Py_None when
// not given.
struct Options {
    PyObject* credentials = Py_None;
    PyObject* transport_params = Py_None;
    PyObject* random = Py_None;
    PyObject* ephemeral_seed = Py_None;
    PyObject* alpn = Py_None;
    PyObject* connection_id = Py_None;
    PyObject* server_name = Py_None;
    PyObject* server_certificate = Py_None;
    PyObject* resumption = Py_None;
    PyObject* obfuscated_ticket_age = Py_None;
    PyObject* early_data = Py_None;
    PyObject* remembered_transport_params = Py_None;
    PyObject* validation_token = Py_None;
    PyObject* handshake_timeout = Py_None;
    PyObject* max_stream_window = Py_None;
    PyObject* max_connection_window = Py_None;
    PyObject* secrets_log = Py_None;
    PyObject* qlog = Py_None;
};

bool fail(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return false;
}

// Converts an optional bytes option: None leaves `out` empty.
bool optional_bytes(PyObject* o, ByteSpan& out) {
    return o == Py_None || convert_bytes(o, out);
}

// The handshake deadline: None for the default, else an int of microseconds
// (the clock of `now`) in 1..kMaxHandshakeTimeout.
bool read_handshake_timeout(PyObject* o, uint64_t* out) {
    *out = kDefaultHandshakeTimeout;
    if (o == Py_None) return true;
    // bool is an int subclass; it is refused with everything else that is
    // not exactly an int.
    if (!PyLong_CheckExact(o))
        return fail(PyExc_TypeError, "handshake_timeout must be an int of microseconds or None");
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < 1 || static_cast<uint64_t>(v) > kMaxHandshakeTimeout)
        return fail(PyExc_ValueError,
                    "handshake_timeout must be 1..3600000000 microseconds (at most one hour)");
    *out = static_cast<uint64_t>(v);
    return true;
}

// A cap for receive-window auto-tuning: None for the default, else an int
// of bytes in 0..2^62 - 1 (a cap at or below the initial window keeps that
// window fixed).
bool read_window_cap(PyObject* o, const char* type_message, const char* range_message,
                     uint64_t* out) {
    if (o == Py_None) return true;
    if (!PyLong_CheckExact(o)) return fail(PyExc_TypeError, type_message);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < 0 || static_cast<uint64_t>(v) > kVarintMax)
        return fail(PyExc_ValueError, range_message);
    *out = static_cast<uint64_t>(v);
    return true;
}

bool read_window_caps(const Options& o, FlowWindowCaps* caps) {
    return read_window_cap(o.max_stream_window, "max_stream_window must be an int of bytes or None",
                           "max_stream_window must be 0..4611686018427387903 bytes",
                           &caps->stream) &&
           read_window_cap(
               o.max_connection_window, "max_connection_window must be an int of bytes or None",
               "max_connection_window must be 0..4611686018427387903 bytes", &caps->connection);
}

// A server refuses the options only a client can use.
bool server_refuses_client_options(const Options& o) {
    if (o.server_certificate != Py_None)
        return fail(PyExc_ValueError, "server_certificate is only valid for HTTP/3 clients");
    if (o.obfuscated_ticket_age != Py_None)
        return fail(PyExc_ValueError, "obfuscated_ticket_age is only valid for HTTP/3 clients");
    if (o.early_data != Py_None) {
        int early = PyObject_IsTrue(o.early_data);
        if (early < 0) return false;
        if (early) return fail(PyExc_ValueError, "early_data is only valid for HTTP/3 clients");
    }
    if (o.remembered_transport_params != Py_None)
        return fail(PyExc_ValueError,
                    "remembered_transport_params is only valid for HTTP/3 clients");
    if (o.validation_token != Py_None)
        return fail(PyExc_ValueError, "validation_token is only valid for HTTP/3 clients");
    return true;
}

bool build_server(H3Conn& s, const Options& o, const H3Credentials& credentials,
                  const H3ResumptionArgs& resumption, const ByteBuffer& transport_parameters,
                  uint64_t handshake_timeout, const FlowWindowCaps& caps) {
    if (!server_refuses_client_options(o)) return false;
    s.handshake_timeout = handshake_timeout;
    s.window_caps = caps;
    H3ServerOptions options;
    options.random = o.random;
    options.ephemeral_seed = o.ephemeral_seed;
    options.alpn = o.alpn;
    options.resumption = &resumption;
    options.transport_parameters = transport_parameters.span();
    if (!h3_server_config_build(credentials, options, s.server_config)) return false;
    s.has_server_config = true;
    return true;
}

// Creates the client connection, whose transport starts the TLS handshake
// (the ClientHello is queued).
bool build_client(H3Conn** out, const Options& o, const H3ResumptionArgs& resumption_args,
                  const ByteBuffer& transport_parameters, uint64_t handshake_timeout,
                  const FlowWindowCaps& caps) {
    uint8_t random[32], seed[32], cid[8];
    ClientTlsConfig config;
    H3Resumption resumption;
    ByteSpan validation_token;
    bool good = h3_secret32(o.random, "random must be exactly 32 bytes", random) &&
                h3_secret32(o.ephemeral_seed, "ephemeral_seed must be exactly 32 bytes", seed) &&
                h3_urandom(sizeof cid, cid);
    config.connection_id = ByteSpan(cid, sizeof cid);
    if (good && o.connection_id != Py_None) {
        good = convert_bytes(o.connection_id, config.connection_id);
        if (good && (config.connection_id.len < 1 || config.connection_id.len > 20))
            good = fail(PyExc_ValueError, "connection_id must be 1..20 bytes");
    }
    good = good && optional_bytes(o.alpn, config.alpn) &&
           optional_bytes(o.server_name, config.server_name) &&
           optional_bytes(o.server_certificate, config.server_certificate);
    if (good && o.server_certificate != Py_None && config.server_certificate.empty())
        good = fail(PyExc_ValueError, "server_certificate must not be empty");
    good = good && optional_bytes(o.validation_token, validation_token);
    if (good && o.validation_token != Py_None) {
        if (validation_token.empty())
            good = fail(PyExc_ValueError, "validation_token must not be empty");
        else if (validation_token.len > kMaxValidationTokenLength)
            good = fail(PyExc_ValueError,
                        "validation_token is too long to fit in a QUIC Initial packet");
    }
    good = good &&
           h3_resumption_check(resumption_args, o.obfuscated_ticket_age, o.early_data, resumption);

    ByteSpan remembered;
    if (good && o.remembered_transport_params != Py_None)
        good = convert_bytes(o.remembered_transport_params, remembered);
    if (good) {
        QuicClientConfig quic;
        quic.tls = config;
        quic.tls.random = ByteSpan(random, 32);
        quic.tls.ephemeral_seed = ByteSpan(seed, 32);
        quic.tls.transport_parameters = transport_parameters.span();
        quic.tls.resuming = resumption.resuming;
        quic.tls.resumption.identity = resumption.identity;
        quic.tls.resumption.psk = resumption.psk;
        quic.tls.resumption.obfuscated_ticket_age = resumption.obfuscated_ticket_age;
        quic.tls.resumption.early_data = resumption.early_data;
        quic.tls.resumption.ticket_known = resumption.ticket_known;
        quic.tls.resumption.ticket_lifetime = resumption.lifetime;
        quic.tls.resumption.ticket_age_add = resumption.age_add;
        quic.remembered_transport_parameters = remembered;
        quic.validation_token = validation_token;
        quic.handshake_timeout = handshake_timeout;
        quic.window_caps = caps;
        quic.qlog = o.qlog != Py_None;
        // The ClientHello is written and queued in the first Initials; the
        // caller's clock starts with its first receive_datagram or
        // handle_timeout.
        Error e = h3conn_client_create(quic, out);
        if (!ok(e)) {
            raise_quic_error(e);
            good = false;
        }
    }
    secure_zero(seed, sizeof seed);
    secure_zero(random, sizeof random);
    return good;
}

} // namespace

PyObject* h3_connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"role",
                                   "protocol",
                                   "credentials",
                                   "transport_params",
                                   "random",
                                   "ephemeral_seed",
                                   "alpn",
                                   "connection_id",
                                   "server_name",
                                   "server_certificate",
                                   "resumption",
                                   "obfuscated_ticket_age",
                                   "early_data",
                                   "remembered_transport_params",
                                   "validation_token",
                                   "handshake_timeout",
                                   "max_stream_window",
                                   "max_connection_window",
                                   "secrets_log",
                                   "qlog",
                                   nullptr};
    long role = 0;
    long protocol = 3;
    Options o;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "l|l$OOOOOOOOOOOOOOOOOO:H3Connection", const_cast<char**>(kwlist), &role,
            &protocol, &o.credentials, &o.transport_params, &o.random, &o.ephemeral_seed, &o.alpn,
            &o.connection_id, &o.server_name, &o.server_certificate, &o.resumption,
            &o.obfuscated_ticket_age, &o.early_data, &o.remembered_transport_params,
            &o.validation_token, &o.handshake_timeout, &o.max_stream_window,
            &o.max_connection_window, &o.secrets_log, &o.qlog))
        return nullptr;
    if (protocol != 3) {
        PyErr_SetString(PyExc_ValueError, "protocol does not match this Connection subclass; "
                                          "construct velk.Connection to choose by protocol");
        return nullptr;
    }
    if (role != 1 && role != 2) {
        PyErr_SetString(PyExc_ValueError, "role must be velk.SERVER or velk.CLIENT");
        return nullptr;
    }
    const bool is_client = role == 2;

    ByteBuffer transport_parameters;
    if (!h3_transport_parameters(o.transport_params, !is_client, transport_parameters))
        return nullptr;
    H3Credentials credentials;
    if (!h3_credentials_read(o.credentials, credentials)) return nullptr;
    H3ResumptionArgs resumption;
    if (!h3_resumption_read(o.resumption, resumption)) return nullptr;
    uint64_t handshake_timeout;
    if (!read_handshake_timeout(o.handshake_timeout, &handshake_timeout)) return nullptr;
    FlowWindowCaps window_caps;
    if (!read_window_caps(o, &window_caps)) return nullptr;
    if (!h3_log_option_check(o.secrets_log,
                             "secrets_log must be a writable text file object or None") ||
        !h3_log_option_check(o.qlog, "qlog must be a writable text file object or None"))
        return nullptr;

    auto* c = reinterpret_cast<ConnectionObject*>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    H3Conn* conn = nullptr;
    if (is_client) {
        if (!build_client(&conn, o, resumption, transport_parameters, handshake_timeout,
                          window_caps)) {
            Py_DECREF(c); // still tagged HTTP/1.1 with no engine: dealloc releases nothing
            return nullptr;
        }
    } else if (!(conn = h3conn_server_new())) {
        Py_DECREF(c);
        return PyErr_NoMemory();
    }
    // From here on dealloc releases whatever the connection holds.
    c->storage.h3.conn = conn;
    c->storage.h3.secrets_log = o.secrets_log == Py_None ? nullptr : Py_NewRef(o.secrets_log);
    c->storage.h3.qlog = o.qlog == Py_None ? nullptr : Py_NewRef(o.qlog);
    c->storage.h3.secrets_logged = 0;
    c->tag = ProtocolTag::Http3;
    c->engine = conn;
    if (!is_client && !build_server(*conn, o, credentials, resumption, transport_parameters,
                                    handshake_timeout, window_caps)) {
        Py_DECREF(c);
        return nullptr;
    }
    if (!is_client) conn->qlog = o.qlog != Py_None;
    // A client's first Initials and 0-RTT secret exist already.
    h3_debug_logs_flush(c);
    return reinterpret_cast<PyObject*>(c);
}

} // namespace velk
