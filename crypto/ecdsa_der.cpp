// The DER form of ECDSA signatures (ECDSA-Sig-Value), written for the
// library's verifier and for CertificateVerify, read from CertificateVerify.
#include "crypto/crypto.h"

#include "common/wire_reader.h"

#include <cstring>

namespace velk {

namespace {

// The DER INTEGER of a non-negative 32-byte big-endian value (public, so
// the length may depend on it): minimal, with a 0x00 before a high bit.
// Writes at most 35 bytes; returns the count.
size_t der_integer(const uint8_t v[32], uint8_t* out) {
    size_t skip = 0;
    while (skip < 31 && v[skip] == 0)
        skip++;
    const size_t pad = v[skip] & 0x80 ? 1 : 0;
    const size_t len = 32 - skip + pad;
    out[0] = 0x02;
    out[1] = uint8_t(len);
    out[2] = 0x00;
    std::memcpy(out + 2 + pad, v + skip, 32 - skip);
    return 2 + len;
}

// Reads a DER INTEGER of 1..33 bytes into a 32-byte big-endian value.
bool read_der_integer(WireReader& r, uint8_t v[32]) {
    uint8_t tag;
    ByteSpan n;
    if (!r.u8(&tag) || tag != 0x02 || !r.vec(1, &n) || n.len < 1 || n.len > 33) return false;
    if (n.len == 33) {
        if (n[0] != 0) return false;
        n = n.from(1);
    }
    std::memset(v, 0, 32);
    std::memcpy(v + 32 - n.len, n.ptr, n.len);
    return true;
}

} // namespace

size_t ecdsa_der_encode(const uint8_t r[32], const uint8_t s[32], uint8_t out[kEcdsaDerMaxLen]) {
    size_t len = 2;
    len += der_integer(r, out + len);
    len += der_integer(s, out + len);
    out[0] = 0x30;
    out[1] = uint8_t(len - 2);
    return len;
}

Error ecdsa_der_decode(ByteSpan der, uint8_t r[32], uint8_t s[32]) {
    WireReader sr(der);
    uint8_t tag;
    ByteSpan seq;
    if (!sr.u8(&tag) || tag != 0x30 || !sr.vec(1, &seq) || seq.len >= 0x80 || !sr.at_end())
        return Error::InvalidEncoding;
    WireReader ir(seq);
    if (!read_der_integer(ir, r) || !read_der_integer(ir, s) || !ir.at_end())
        return Error::InvalidEncoding;
    return Error::Ok;
}

} // namespace velk
