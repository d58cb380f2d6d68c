#include "module/h3_config.h"

#include "crypto/crypto.h"
#include "module/convert.h"
#include "quic_tls/signing_key.h"
#include "quic_tls/transport_params.h"

#include <cstdlib>
#include <cstring>

namespace velk {

namespace {

// ---- transport parameters ---------------------------------------------------

struct IntegerParameter {
    const char* name;
    uint64_t id;
};

// The integer keys of a QuicTransportParameters dictionary, in the order
// they are read.
const IntegerParameter kIntegerParameters[] = {
    {"max_idle_timeout", kTpMaxIdleTimeout},
    {"max_udp_payload_size", kTpMaxUdpPayloadSize},
    {"initial_max_data", kTpInitialMaxData},
    {"initial_max_stream_data_bidi_local", kTpInitialMaxStreamDataBidiLocal},
    {"initial_max_stream_data_bidi_remote", kTpInitialMaxStreamDataBidiRemote},
    {"initial_max_stream_data_uni", kTpInitialMaxStreamDataUni},
    {"initial_max_streams_bidi", kTpInitialMaxStreamsBidi},
    {"initial_max_streams_uni", kTpInitialMaxStreamsUni},
    {"ack_delay_exponent", kTpAckDelayExponent},
    {"max_ack_delay", kTpMaxAckDelay},
    {"active_connection_id_limit", kTpActiveConnectionIdLimit},
};

// Looks `key` up in dictionary `d`: 1 with a strong reference in *value, 0
// when absent, -1 with an exception.
int dict_get(PyObject* d, const char* key, PyObject** value) {
    return PyDict_GetItemStringRef(d, key, value);
}

bool fail(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return false;
}

bool read_integer_parameter(PyObject* value, uint64_t* out) {
    // bool is an int subclass; it is refused with everything else that is
    // not exactly an int.
    if (!PyLong_CheckExact(value))
        return fail(PyExc_ValueError,
                    "transport parameter integer values must be non-negative integers");
    unsigned long long v = PyLong_AsUnsignedLongLong(value);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return fail(PyExc_ValueError,
                    "transport parameter integer values must fit in an unsigned 64-bit integer");
    }
    *out = v;
    return true;
}

bool read_transport_dict(PyObject* d, bool server, TransportParameterSet& set) {
    Py_ssize_t found = 0;
    for (const IntegerParameter& p : kIntegerParameters) {
        PyObject* value;
        int r = dict_get(d, p.name, &value);
        if (r < 0) return false;
        if (r == 0) continue;
        uint64_t v = 0;
        bool good = read_integer_parameter(value, &v);
        Py_DECREF(value);
        if (!good) return false;
        tp_set_integer(set, p.id, v);
        found++;
    }
    PyObject* value;
    int r = dict_get(d, "stateless_reset_token", &value);
    if (r < 0) return false;
    if (r > 0) {
        bool good = server && PyBytes_Check(value) && PyBytes_GET_SIZE(value) == 16;
        if (good) {
            std::memcpy(set.stateless_reset_token, PyBytes_AS_STRING(value), 16);
            set.present |= uint32_t(1) << kTpStatelessResetToken;
        }
        Py_DECREF(value);
        if (!server)
            return fail(PyExc_ValueError, "stateless_reset_token is only valid for HTTP/3 servers");
        if (!good) return fail(PyExc_ValueError, "stateless_reset_token must be exactly 16 bytes");
        found++;
    }
    r = dict_get(d, "disable_active_migration", &value);
    if (r < 0) return false;
    if (r > 0) {
        bool is_bool = value == Py_True || value == Py_False;
        set.disable_active_migration = value == Py_True;
        set.present |= uint32_t(1) << kTpDisableActiveMigration;
        Py_DECREF(value);
        if (!is_bool) return fail(PyExc_ValueError, "disable_active_migration must be a bool");
        found++;
    }
    if (found != PyDict_Size(d))
        return fail(PyExc_ValueError, "transport_params contains an unknown field");
    return true;
}

// ---- credentials --------------------------------------------------------------

// The Python exception and message of each credentials result.
void raise_credentials(CredentialsResult r) {
    PyObject* type = PyExc_ValueError;
    const char* message = nullptr;
    switch (r) {
    case CredentialsResult::Ok:
        return;
    case CredentialsResult::OutOfMemory:
        PyErr_NoMemory();
        return;
    case CredentialsResult::SeedLength:
        message = "private_key must be 32 bytes (the signing key seed)";
        break;
    case CredentialsResult::SeedInvalid:
        message = "private_key is not a valid signing key seed";
        break;
    case CredentialsResult::ScalarLength:
        message = "private_key_scalar must be exactly 32 bytes";
        break;
    case CredentialsResult::ScalarInvalid:
        message = "private_key_scalar is not a valid P-256 scalar";
        break;
    case CredentialsResult::KeyGenerationFailed:
        type = PyExc_RuntimeError;
        message = "could not generate a valid HTTP/3 server signing key";
        break;
    case CredentialsResult::ChainEmpty:
        message = "the certificate chain must not be empty";
        break;
    case CredentialsResult::CertificateEmpty:
        message = "every certificate must be non-empty bytes";
        break;
    case CredentialsResult::LeafKeyMissing:
        message = "the leaf certificate must contain a P-256 public key";
        break;
    case CredentialsResult::LeafKeyMismatch:
        message = "the leaf certificate public key does not match the signing key";
        break;
    case CredentialsResult::ChainTooLarge:
        message = "the certificate chain is too large for a TLS Certificate message";
        break;
    case CredentialsResult::AlpnInvalid:
        message = "alpn must be at most 255 bytes";
        break;
    case CredentialsResult::PskInvalid:
        // The resumption check runs first and refuses these values.
        message = "resumption_identity must be 1..65535 bytes and resumption_psk 32 bytes";
        break;
    case CredentialsResult::RandomLength:
        // h3_secret32 refuses these lengths first.
        message = "random and ephemeral_seed must be exactly 32 bytes";
        break;
    }
    PyErr_SetString(type, message);
}

bool credentials_ok(CredentialsResult r) {
    if (r == CredentialsResult::Ok) return true;
    raise_credentials(r);
    return false;
}

// The signing key from `private_key` or `private_key_scalar`, or, without
// credentials, from fresh seeds (at most kMaxKeyGenerationAttempts).
bool signing_key_build(const H3Credentials& c, SigningKey& key) {
    ByteSpan given;
    if (c.private_key) {
        if (!convert_bytes(c.private_key, given)) return false;
        return credentials_ok(credentials_key_from_seed(given, key));
    }
    if (c.private_key_scalar) {
        if (!convert_bytes(c.private_key_scalar, given)) return false;
        return credentials_ok(credentials_key_from_scalar(given, key));
    }
    CredentialsResult r = CredentialsResult::KeyGenerationFailed;
    for (size_t i = 0; i < kMaxKeyGenerationAttempts && r == CredentialsResult::KeyGenerationFailed;
         i++) {
        uint8_t seed[1][32];
        if (!h3_urandom(32, seed[0])) return false;
        r = credentials_generate_key(seed, 1, key);
        secure_zero(seed, sizeof seed);
    }
    return credentials_ok(r);
}

// The certificate chain of the credentials as spans into `owner`'s bytes
// objects (`owner` keeps a snapshot of a `certificates` sequence alive).
struct Chain {
    static constexpr size_t kInline = 8;
    ByteSpan inline_spans[kInline];
    ByteSpan* spans = inline_spans;
    size_t count = 0;
    PyObject* owner = nullptr;

    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain() {
        if (spans != inline_spans) std::free(spans);
        Py_XDECREF(owner);
    }
};

bool non_empty_bytes(PyObject* o, ByteSpan& out) {
    if (!PyBytes_Check(o) || PyBytes_GET_SIZE(o) == 0)
        return fail(PyExc_ValueError, "every certificate must be non-empty bytes");
    out = ByteSpan(PyBytes_AS_STRING(o), uint64_t(PyBytes_GET_SIZE(o)));
    return true;
}

bool chain_read(const H3Credentials& c, Chain& chain) {
    if (c.certificate) {
        if (!non_empty_bytes(c.certificate, chain.spans[0])) return false;
        chain.count = 1;
        return true;
    }
    if (!PySequence_Check(c.certificates))
        return fail(PyExc_TypeError, "certificates must be a sequence");
    // A tuple snapshot: a list changed by another thread meanwhile is read
    // as it was at one instant.
    chain.owner = PySequence_Tuple(c.certificates);
    if (!chain.owner) return false;
    const size_t n = size_t(PyTuple_GET_SIZE(chain.owner));
    if (n == 0) return fail(PyExc_ValueError, "the certificate chain must not be empty");
    if (n > Chain::kInline) {
        chain.spans = static_cast<ByteSpan*>(std::malloc(n * sizeof(ByteSpan)));
        if (!chain.spans) {
            chain.spans = chain.inline_spans;
            PyErr_NoMemory();
            return false;
        }
    }
    for (size_t i = 0; i < n; i++)
        if (!non_empty_bytes(PyTuple_GET_ITEM(chain.owner, Py_ssize_t(i)), chain.spans[i]))
            return false;
    chain.count = n;
    return true;
}

} // namespace

// ---- randomness -----------------------------------------------------------------

bool h3_urandom(size_t n, uint8_t* out) {
    // The os module from sys.modules (where the interpreter put it at start)
    // without the import machinery; imported should it be missing.
    PyObject* name = PyUnicode_FromString("os");
    if (!name) return false;
    PyObject* os = PyImport_GetModule(name);
    Py_DECREF(name);
    if (!os && !PyErr_Occurred()) os = PyImport_ImportModule("os");
    if (!os) return false;
    PyObject* r = PyObject_CallMethod(os, "urandom", "n", Py_ssize_t(n));
    Py_DECREF(os);
    if (!r) return false;
    bool good = PyBytes_Check(r) && PyBytes_GET_SIZE(r) == Py_ssize_t(n);
    if (good) std::memcpy(out, PyBytes_AS_STRING(r), n);
    Py_DECREF(r);
    if (!good) return fail(PyExc_RuntimeError, "os.urandom returned an unexpected number of bytes");
    return true;
}

bool h3_secret32(PyObject* option, const char* length_message, uint8_t out[32]) {
    if (option == Py_None) return h3_urandom(32, out);
    ByteSpan s;
    if (!convert_bytes(option, s)) return false;
    if (s.len != 32) return fail(PyExc_ValueError, length_message);
    std::memcpy(out, s.ptr, 32);
    return true;
}

// ---- transport parameters -----------------------------------------------------

bool h3_transport_parameters(PyObject* option, bool server, ByteBuffer& out) {
    Error e = Error::Ok;
    if (option == Py_None) {
        e = transport_parameters_write_defaults(server, out);
    } else {
        if (!PyDict_Check(option))
            return fail(PyExc_TypeError,
                        "transport_params must be a QuicTransportParameters dictionary");
        TransportParameterSet set = transport_parameters_defaults(server);
        if (!read_transport_dict(option, server, set)) return false;
        e = encode_transport_parameters(set, out);
    }
    if (e == Error::OutOfMemory) {
        PyErr_NoMemory();
        return false;
    }
    if (!ok(e))
        return fail(PyExc_ValueError, "transport_params contains a value outside the QUIC range");
    return true;
}

// ---- credentials ----------------------------------------------------------------

H3Credentials::~H3Credentials() {
    Py_XDECREF(private_key);
    Py_XDECREF(private_key_scalar);
    Py_XDECREF(certificate);
    Py_XDECREF(certificates);
}

bool h3_credentials_read(PyObject* option, H3Credentials& out) {
    if (option == Py_None) return true;
    if (!PyDict_Check(option))
        return fail(PyExc_TypeError, "credentials must be a TlsCredentials dictionary");
    if (dict_get(option, "private_key", &out.private_key) < 0 ||
        dict_get(option, "private_key_scalar", &out.private_key_scalar) < 0 ||
        dict_get(option, "certificate", &out.certificate) < 0 ||
        dict_get(option, "certificates", &out.certificates) < 0)
        return false;
    if (out.private_key && out.private_key_scalar)
        return fail(PyExc_ValueError, "pass either private_key or private_key_scalar, not both");
    if (!out.private_key && !out.private_key_scalar)
        return fail(PyExc_TypeError, "credentials must include private_key or private_key_scalar");
    if (out.certificate && out.certificates)
        return fail(PyExc_ValueError, "pass either certificate or certificates, not both");
    if (!out.certificate && !out.certificates)
        return fail(PyExc_ValueError, "credentials must include certificate or certificates");
    if (PyDict_Size(option) != 2)
        return fail(PyExc_ValueError, "credentials contains an unknown field");
    out.present = true;
    return true;
}

// ---- resumption -----------------------------------------------------------------

H3ResumptionArgs::~H3ResumptionArgs() {
    Py_XDECREF(identity);
    Py_XDECREF(psk);
    Py_XDECREF(lifetime);
    Py_XDECREF(age_add);
}

bool h3_resumption_read(PyObject* option, H3ResumptionArgs& out) {
    if (option == Py_None) return true;
    out.identity = PyObject_GetAttrString(option, "identity");
    if (!out.identity) return false;
    out.psk = PyObject_GetAttrString(option, "psk");
    if (!out.psk) return false;
    return PyObject_GetOptionalAttrString(option, "lifetime", &out.lifetime) >= 0 &&
           PyObject_GetOptionalAttrString(option, "age_add", &out.age_add) >= 0;
}

namespace {

// An optional uint32 attribute of a ticket: the conversion's own error for
// a value that is not a non-negative int, ValueError above 2^32 - 1.
bool ticket_u32(PyObject* o, const char* message, uint32_t* out) {
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    if (v > 0xFFFFFFFFull) return fail(PyExc_ValueError, message);
    *out = uint32_t(v);
    return true;
}

} // namespace

bool h3_resumption_check(const H3ResumptionArgs& args, PyObject* obfuscated_ticket_age,
                         PyObject* early_data, H3Resumption& out) {
    const bool has_identity = args.identity && args.identity != Py_None;
    const bool has_psk = args.psk && args.psk != Py_None;
    const bool has_age = obfuscated_ticket_age && obfuscated_ticket_age != Py_None;
    int early = 0;
    if (early_data && early_data != Py_None) {
        early = PyObject_IsTrue(early_data);
        if (early < 0) return false;
    }
    if (!has_identity && !has_psk) {
        if (has_age)
            return fail(PyExc_ValueError,
                        "obfuscated_ticket_age requires resumption_identity and resumption_psk");
        if (early)
            return fail(PyExc_ValueError,
                        "early_data requires resumption_identity and resumption_psk");
        out.resuming = false;
        return true;
    }
    if (!has_identity || !has_psk)
        return fail(PyExc_ValueError,
                    "resumption_identity and resumption_psk must be provided together");
    if (!convert_bytes(args.identity, out.identity) || !convert_bytes(args.psk, out.psk))
        return false;
    if (out.identity.len < 1 || out.identity.len > 65535)
        return fail(PyExc_ValueError, "resumption_identity must be 1..65535 bytes");
    if (out.psk.len != 32) return fail(PyExc_ValueError, "resumption_psk must be exactly 32 bytes");
    out.obfuscated_ticket_age = 0;
    if (has_age) {
        // A negative value keeps the conversion's own OverflowError; any
        // other value above 32 bits is a ValueError.
        int overflow = 0;
        long long signed_age = PyLong_AsLongLongAndOverflow(obfuscated_ticket_age, &overflow);
        if (signed_age == -1 && PyErr_Occurred()) return false;
        if (overflow < 0 || (overflow == 0 && signed_age < 0)) {
            PyLong_AsUnsignedLongLong(obfuscated_ticket_age);
            return false;
        }
        if (overflow > 0 || signed_age > 0xFFFFFFFFLL)
            return fail(PyExc_ValueError, "obfuscated_ticket_age must fit in uint32");
        out.obfuscated_ticket_age = uint32_t(signed_age);
        const bool timed =
            args.lifetime && args.lifetime != Py_None && args.age_add && args.age_add != Py_None;
        if (timed) {
            if (!ticket_u32(args.lifetime, "the resumption ticket's lifetime must fit in uint32",
                            &out.lifetime) ||
                !ticket_u32(args.age_add, "the resumption ticket's age_add must fit in uint32",
                            &out.age_add))
                return false;
            out.ticket_known = true;
        }
    }
    out.early_data = early != 0;
    out.resuming = true;
    return true;
}

// ---- server configuration ---------------------------------------------------------

bool h3_server_config_build(const H3Credentials& credentials, const H3ServerOptions& options,
                            ServerTlsConfig& out) {
    ServerTlsConfigInput in;
    uint8_t random[32], seed[32];
    bool good =
        h3_secret32(options.random, "random must be exactly 32 bytes", random) &&
        h3_secret32(options.ephemeral_seed, "ephemeral_seed must be exactly 32 bytes", seed) &&
        signing_key_build(credentials, in.key);
    H3Resumption resumption;
    if (good) good = h3_resumption_check(*options.resumption, nullptr, nullptr, resumption);
    Chain chain;
    if (good && credentials.present) {
        good = chain_read(credentials, chain) &&
               credentials_ok(credentials_check_chain(chain.spans, chain.count, in.key));
    }
    if (good && options.alpn != Py_None) {
        good = convert_bytes(options.alpn, in.alpn);
        if (good && in.alpn.len > 255)
            good = fail(PyExc_ValueError, "alpn must be at most 255 bytes");
    }
    if (good) {
        in.chain = chain.spans;
        in.chain_count = chain.count;
        in.raw_public_key = !credentials.present;
        in.transport_parameters = options.transport_parameters;
        in.has_psk = resumption.resuming;
        in.psk.identity = resumption.identity;
        in.psk.key = resumption.psk;
        in.random = ByteSpan(random, 32);
        in.ephemeral_seed = ByteSpan(seed, 32);
        good = credentials_ok(server_tls_config_build(in, out));
    }
    signing_key_clear(in.key);
    secure_zero(seed, sizeof seed);
    secure_zero(random, sizeof random);
    return good;
}

} // namespace velk
