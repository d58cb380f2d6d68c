// Conversion of the H3Connection constructor options into the engine
// configuration: the QuicTransportParameters and TlsCredentials dictionaries,
// the resumption inputs, randomness from os.urandom, and the server TLS
// configuration. Every function returns false with the Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/buffer.h"
#include "common/span.h"
#include "quic_tls/credentials.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// Fills `out` with `n` bytes from os.urandom(n), the module's only source of
// randomness (looked up at every call). A result that is not `n` bytes
// raises RuntimeError.
bool h3_urandom(size_t n, uint8_t* out);

// The `random` or `ephemeral_seed` option: None draws 32 bytes from
// os.urandom; otherwise bytes of length 32 (ValueError `length_message`).
bool h3_secret32(PyObject* option, const char* length_message, uint8_t out[32]);

// The `transport_params` option encoded for the handshake: None gives the
// role's default bytes; a dictionary starts from the role's defaults and
// overrides them key by key.
bool h3_transport_parameters(PyObject* option, bool server, ByteBuffer& out);

// The `credentials` dictionary after its shape was checked: strong
// references to the values of the keys present.
struct H3Credentials {
    bool present = false;
    PyObject* private_key = nullptr;
    PyObject* private_key_scalar = nullptr;
    PyObject* certificate = nullptr;
    PyObject* certificates = nullptr;

    H3Credentials() = default;
    H3Credentials(const H3Credentials&) = delete;
    H3Credentials& operator=(const H3Credentials&) = delete;
    ~H3Credentials();
};

// Checks the shape of the `credentials` option (None: absent): a dictionary
// with exactly one key of each pair. The values are checked by
// h3_server_config_build.
bool h3_credentials_read(PyObject* option, H3Credentials& out);

// The `resumption` option's `identity` and `psk` attributes, and its
// optional `lifetime` and `age_add` (a SessionTicket has them). Strong
// references; null when the option is None or an optional one is missing.
struct H3ResumptionArgs {
    PyObject* identity = nullptr;
    PyObject* psk = nullptr;
    PyObject* lifetime = nullptr;
    PyObject* age_add = nullptr;

    H3ResumptionArgs() = default;
    H3ResumptionArgs(const H3ResumptionArgs&) = delete;
    H3ResumptionArgs& operator=(const H3ResumptionArgs&) = delete;
    ~H3ResumptionArgs();
};

// Reads `identity` then `psk` (AttributeError when missing), then
// `lifetime` and `age_add` when present.
bool h3_resumption_read(PyObject* option, H3ResumptionArgs& out);

// The resumption inputs once checked. Spans borrow the option's bytes.
struct H3Resumption {
    bool resuming = false;
    ByteSpan identity;
    ByteSpan psk;
    uint32_t obfuscated_ticket_age = 0;
    bool early_data = false;
    // The ticket's lifetime and age_add, known when the option has both and
    // obfuscated_ticket_age was given: the client then checks the ticket's
    // age before offering it (client_resumption_offerable).
    bool ticket_known = false;
    uint32_t lifetime = 0;
    uint32_t age_add = 0;
};

// Checks the resumption inputs together. `obfuscated_ticket_age` and
// `early_data` are the client options (null for a server, which has already
// refused them, and ignores lifetime and age_add). A lifetime or age_add
// that is not an int raises the conversion's error; one above 2^32 - 1
// ValueError.
bool h3_resumption_check(const H3ResumptionArgs& args, PyObject* obfuscated_ticket_age,
                         PyObject* early_data, H3Resumption& out);

// What a server configuration is built from, beside the credentials.
struct H3ServerOptions {
    PyObject* random = nullptr;         // option objects (Py_None: absent)
    PyObject* ephemeral_seed = nullptr; //
    PyObject* alpn = nullptr;           //
    const H3ResumptionArgs* resumption = nullptr;
    ByteSpan transport_parameters; // encoded
};

// Builds the server TLS configuration into `out`: random and seed, the
// signing key (from the credentials, or generated), the accepted PSK, the
// certificate chain and its leaf key, then the ALPN, in this order. On
// failure `out` holds nothing.
bool h3_server_config_build(const H3Credentials& credentials, const H3ServerOptions& options,
                            ServerTlsConfig& out);

} // namespace velk
