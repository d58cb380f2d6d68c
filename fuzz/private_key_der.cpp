// A private key file's DER as the user gives it (PKCS#8 or SEC1). Every
// input is accepted or refused with an error kind; an accepted scalar is a
// valid P-256 private scalar, and refused input leaves the output zeroed.
#include "crypto/crypto.h"

#include <cstdint>
#include <cstdlib>

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t d[kP256ScalarLen];
    Error e = p256_scalar_from_private_key_der(ByteSpan(data, size), d);
    if (e == Error::Ok) {
        uint8_t pub[kP256PointLen];
        if (!ok(p256_public_from_scalar(d, pub))) std::abort();
    } else if (e == Error::CryptoError || e == Error::InvalidEncoding) {
        for (uint8_t b : d)
            if (b != 0) std::abort();
    } else if (e != Error::OutOfMemory) {
        std::abort();
    }
    secure_zero(d, sizeof d);
    return 0;
}
