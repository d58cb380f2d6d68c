// P-256 points (the uncompressed codec and the memo of the last point
// checked), the scalar range and the public point of a scalar.
#include "crypto/crypto.h"

#include "crypto/algorithms.h"
#include "crypto/p256_math.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstring>
#include <mutex>

namespace velk {

using namespace crypto_detail;

namespace {

// The P-256 group order n, big-endian.
constexpr uint8_t kP256Order[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

Error decode_point(const EC_GROUP* g, ByteSpan in, EC_POINT* p, BN_CTX* ctx) {
    if (in.len != kP256PointLen || in.ptr[0] != 0x04) return Error::CryptoError;
    // oct2point rejects coordinates at or above p and points off the curve.
    if (EC_POINT_oct2point(g, p, in.ptr, in.len, ctx) != 1) return Error::CryptoError;
    if (EC_POINT_is_at_infinity(g, p)) return Error::CryptoError;
    return Error::Ok;
}

Error encode_point(const EC_GROUP* g, const EC_POINT* p, uint8_t out[kP256PointLen], BN_CTX* ctx) {
    if (EC_POINT_is_at_infinity(g, p)) return Error::IdentityElement;
    size_t n = EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out, kP256PointLen, ctx);
    return n == kP256PointLen ? Error::Ok : Error::CryptoError;
}

} // namespace

Error crypto_detail::p256_load_scalar(const uint8_t s[kP256ScalarLen], BIGNUM* out) {
    if (!p256_scalar_below_order(s)) return Error::CryptoError;
    if (!BN_bin2bn(s, kP256ScalarLen, out)) return Error::OutOfMemory;
    if (BN_is_zero(out)) return Error::IdentityElement;
    return Error::Ok;
}

namespace {

// The last encoding found to be a point on the curve: a server checks its
// certificate's key, and a client the key of the server it pins, for every
// connection. Points are public values.
struct CheckedPoint {
    std::mutex lock;
    bool present = false;
    uint8_t point[kP256PointLen] = {};
};

CheckedPoint& checked_point() {
    // Never destroyed: a check may still run while the process exits.
    static CheckedPoint* memo = new CheckedPoint;
    return *memo;
}

} // namespace

Error p256_point_decode(ByteSpan in, P256Point& out) {
    if (in.len != kP256PointLen || in.ptr[0] != 0x04) return Error::CryptoError;
    CheckedPoint& memo = checked_point();
    bool known;
    {
        std::lock_guard<std::mutex> hold(memo.lock);
        known = memo.present && std::memcmp(memo.point, in.ptr, kP256PointLen) == 0;
    }
    if (!known) {
        const EC_GROUP* g = p256_group();
        if (!g) return Error::CryptoError;
        BnCtx ctx;
        Point p(g);
        if (!ctx.ctx || !p.p) return Error::OutOfMemory;
        Error e = decode_point(g, in, p.p, ctx.ctx);
        if (!ok(e)) return e;
        std::lock_guard<std::mutex> hold(memo.lock);
        std::memcpy(memo.point, in.ptr, kP256PointLen);
        memo.present = true;
    }
    std::memcpy(out.x, in.ptr + 1, 32);
    std::memcpy(out.y, in.ptr + 33, 32);
    return Error::Ok;
}

void p256_point_encode(const P256Point& p, uint8_t out[kP256PointLen]) {
    out[0] = 0x04;
    std::memcpy(out + 1, p.x, 32);
    std::memcpy(out + 33, p.y, 32);
}

bool p256_scalar_below_order(const uint8_t s[kP256ScalarLen]) {
    // Big-endian s < n without data-dependent branches: scan from the least
    // significant byte, letting each more significant difference override.
    int lt = 0;
    for (size_t i = kP256ScalarLen; i-- > 0;) {
        int a = s[i], b = kP256Order[i];
        int diff_lt = (a - b) >> 8 & 1; // a < b
        int diff_gt = (b - a) >> 8 & 1; // a > b
        lt = (lt & ~(diff_lt | diff_gt)) | diff_lt;
    }
    return lt == 1;
}

Error p256_public_from_scalar(const uint8_t d[kP256ScalarLen], uint8_t pub[kP256PointLen]) {
    const EC_GROUP* g = p256_group();
    if (!g) return Error::CryptoError;
    BnCtx ctx;
    SecretBn k;
    Point p(g);
    if (!ctx.ctx || !k.bn || !p.p) return Error::OutOfMemory;
    Error e = p256_load_scalar(d, k.bn);
    if (!ok(e)) return e;
    if (EC_POINT_mul(g, p.p, k.bn, nullptr, nullptr, ctx.ctx) != 1) return Error::OutOfMemory;
    return encode_point(g, p.p, pub, ctx.ctx);
}

} // namespace velk
