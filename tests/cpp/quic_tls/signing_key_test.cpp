// Signing keys from scalars and seeds, and CertificateVerify signatures.
#include "quic_tls/signing_key.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace velk;
using velk_test::hex;
using velk_test::span;
using velk_test::unhex;

// Checks that P-256 signing keys and TLS 1.3 CertificateVerify signatures come out right, using
// fixed values and independent recomputation. Keys are built from a scalar or a seed, then their
// scalar and public point are compared with a known answer, a second derivation or a point
// decoder. The signature tests rebuild the signed content by hand, then sign and verify with
// matching and altered inputs. Each test makes its own keys, so the tests can run in any order.
TEST(SigningKey, FromScalarChecksRange) {
    auto x = unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    SigningKey k;
    ASSERT_EQ(signing_key_from_scalar(x.data(), k), Error::Ok);
    EXPECT_EQ(hex(k.public_point, 65),
              "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
              "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    EXPECT_EQ(hex(k.scalar, 32), hex(x));

    // n is the order of the P-256 group, so valid scalars run from 1 to n - 1. Both ends are
    // tried: n and zero fail with different errors, and n - 1 is accepted.
    auto n = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    std::vector<uint8_t> zero(32, 0);
    EXPECT_EQ(signing_key_from_scalar(n.data(), k), Error::CryptoError);
    EXPECT_EQ(hex(k.scalar, 32), std::string(64, '0')); // nothing kept
    EXPECT_EQ(signing_key_from_scalar(zero.data(), k), Error::IdentityElement);
    auto nm1 = n;
    // The last byte goes from 0x51 to 0x50, so no borrow is needed to get n - 1.
    nm1[31]--;
    EXPECT_EQ(signing_key_from_scalar(nm1.data(), k), Error::Ok);
}

// The point of the last scalar is kept for the next key of that scalar; any
// other scalar, valid or not, gets its own answer.
TEST(SigningKey, FromScalarAgainGivesEachItsOwnPoint) {
    std::vector<std::vector<uint8_t>> scalars;
    for (uint8_t i = 1; i <= 3; i++)
        scalars.push_back(std::vector<uint8_t>(32, i));
    auto n = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // Indexes into scalars, covering an immediate repeat (0, 0), a change (0, 1) and a return to
    // an earlier scalar (1, 0).
    const int order[] = {0, 0, 1, 0, 2, 2, 1};
    for (int i : order) {
        SigningKey k;
        uint8_t expect[65];
        ASSERT_EQ(signing_key_from_scalar(scalars[size_t(i)].data(), k), Error::Ok);
        ASSERT_EQ(p256_public_from_scalar(scalars[size_t(i)].data(), expect), Error::Ok);
        EXPECT_EQ(hex(k.public_point, 65), hex(expect, 65)) << i;
        EXPECT_EQ(hex(k.scalar, 32), hex(scalars[size_t(i)]));
        // This failing call sits between every two keys, so the repeat in 0, 0 must also give the
        // right point after a rejected scalar.
        EXPECT_EQ(signing_key_from_scalar(n.data(), k), Error::CryptoError);
    }
}

TEST(SigningKey, FromSeedIsDeterministic) {
    uint8_t seed[32], other[32];
    for (int i = 0; i < 32; i++) {
        seed[i] = uint8_t(i);
        other[i] = uint8_t(i + 1);
    }
    SigningKey a, b, c, check;
    ASSERT_EQ(signing_key_from_seed(seed, a), Error::Ok);
    ASSERT_EQ(signing_key_from_seed(seed, b), Error::Ok);
    ASSERT_EQ(signing_key_from_seed(other, c), Error::Ok);
    EXPECT_EQ(hex(a.scalar, 32), hex(b.scalar, 32));
    EXPECT_NE(hex(a.scalar, 32), hex(c.scalar, 32));
    // The scalar derived from a seed must itself be a valid input, and must lead to the same point
    // by the direct route.
    ASSERT_EQ(signing_key_from_scalar(a.scalar, check), Error::Ok);
    EXPECT_EQ(hex(check.public_point, 65), hex(a.public_point, 65));
    P256Point p;
    EXPECT_EQ(p256_point_decode(ByteSpan(a.public_point, 65), p), Error::Ok);
}

TEST(CertificateVerify, ContentLayout) {
    uint8_t th[32];
    for (int i = 0; i < 32; i++)
        th[i] = uint8_t(0xC0 + i);
    const char* ctx = "TLS 1.3, server CertificateVerify";
    // 64 spaces, the 33-character context, one zero byte and the 32-byte hash make 130 bytes. The
    // zero is added as a char because a C string would end at it.
    std::string text = std::string(64, ' ') + ctx + '\0' + std::string(th, th + 32);
    std::vector<uint8_t> content(text.begin(), text.end());
    ASSERT_EQ(content.size(), 130u);
    uint8_t expect[32], got[32];
    ASSERT_EQ(sha256(span(content), expect), Error::Ok);
    ASSERT_EQ(certificate_verify_digest(th, got), Error::Ok);
    EXPECT_EQ(hex(got, 32), hex(expect, 32));
}

TEST(CertificateVerify, SameTranscriptSameSignatureAndVerification) {
    uint8_t seed[32];
    for (int i = 0; i < 32; i++)
        seed[i] = uint8_t(0x55 ^ i);
    SigningKey key, other;
    ASSERT_EQ(signing_key_from_seed(seed, key), Error::Ok);
    seed[0] ^= 1;
    ASSERT_EQ(signing_key_from_seed(seed, other), Error::Ok);

    uint8_t th[32];
    ASSERT_EQ(sha256(span(unhex("0100000401020304")), th), Error::Ok);
    uint8_t r1[32], s1[32], r2[32], s2[32];
    ASSERT_EQ(sign_certificate_verify(key, th, r1, s1), Error::Ok);
    ASSERT_EQ(sign_certificate_verify(key, th, r2, s2), Error::Ok);
    // Equal signatures mean the ECDSA nonce is not drawn afresh for each call.
    EXPECT_EQ(hex(r1, 32) + hex(s1, 32), hex(r2, 32) + hex(s2, 32));
    EXPECT_EQ(verify_certificate_verify(key.public_point, th, r1, s1), Error::Ok);

    EXPECT_EQ(verify_certificate_verify(other.public_point, th, r1, s1), Error::CryptoError);
    uint8_t th2[32];
    std::memcpy(th2, th, 32);
    th2[31] ^= 0x01;
    EXPECT_EQ(verify_certificate_verify(key.public_point, th2, r1, s1), Error::CryptoError);
    // A signature over the raw transcript hash (no CertificateVerify
    // framing) is not accepted.
    uint8_t rr[32], ss[32];
    // Here th itself is the signed digest, while verification hashes the framed content around th,
    // so the two digests differ.
    ASSERT_EQ(p256_ecdsa_sign(key.scalar, th, rr, ss), Error::Ok);
    EXPECT_EQ(verify_certificate_verify(key.public_point, th, rr, ss), Error::CryptoError);
}
