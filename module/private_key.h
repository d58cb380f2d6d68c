// Reading private keys from the files users have, for credentials.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velk {

// _p256_scalar_from_der(der) -> bytes: the 32-byte scalar of an unencrypted
// P-256 private key in DER (PKCS#8 or SEC1). ValueError "the key is not a
// P-256 (prime256v1) EC key" for another kind of key, ValueError "not an
// unencrypted PKCS#8 or SEC1 private key" otherwise.
PyObject* py_p256_scalar_from_der(PyObject* module, PyObject* der);

} // namespace velk
