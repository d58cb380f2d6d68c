// The private scalar of a DER key for H3Connection credentials; the local
// copy is wiped before returning.
#include "module/private_key.h"

#include "crypto/crypto.h"
#include "module/convert.h"

namespace velk {

PyObject* py_p256_scalar_from_der(PyObject*, PyObject* der) {
    BytesArg arg;
    if (!convert_bytes_like(der, arg)) return nullptr;
    uint8_t d[kP256ScalarLen];
    Error e = p256_scalar_from_private_key_der(arg.span, d);
    PyObject* result = nullptr;
    if (ok(e)) {
        result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d), kP256ScalarLen);
    } else if (e == Error::OutOfMemory) {
        PyErr_NoMemory();
    } else if (e == Error::CryptoError) {
        PyErr_SetString(PyExc_ValueError, "the key is not a P-256 (prime256v1) EC key");
    } else {
        PyErr_SetString(PyExc_ValueError, "not an unencrypted PKCS#8 or SEC1 private key");
    }
    secure_zero(d, sizeof d);
    return result;
}

} // namespace velk
