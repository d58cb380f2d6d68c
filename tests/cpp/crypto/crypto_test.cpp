// The crypto adapter against published vectors: SHA-256 (FIPS 180-2),
// HMAC-SHA-256 (RFC 4231), HKDF (RFC 5869), X25519 (RFC 7748), P-256 ECDSA
// (RFC 6979 A.2.5), AES-128 (FIPS-197) and AES-128-GCM (McGrew and Viega's
// GCM test cases 1 and 2), plus rejection of bad inputs.
#include "crypto/crypto.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace velk;
using velk_test::hex;
using velk_test::norm;
using velk_test::span;
using velk_test::unhex;

namespace {

// Takes text up to the first zero byte and leaves the terminator out. The vector is a temporary at
// most call sites, so a span over it lasts only until the end of that full expression.
std::vector<uint8_t> bytes(const char* s) {
    return std::vector<uint8_t>(s, s + std::strlen(s));
}

// The order n of the P-256 group, big-endian. Private scalars, nonces, r and s must all lie in 1
// to n - 1, and the range tests below build their edge values from it.
const char* kP256N = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

} // namespace

TEST(Sha256, OneShotAndIncrementalSnapshots) {
    uint8_t out[32];
    ASSERT_EQ(sha256(span(bytes("abc")), out), Error::Ok);
    EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_EQ(sha256(ByteSpan(), out), Error::Ok);
    EXPECT_EQ(hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // A snapshot does not end the running state; a copy runs independently.
    Sha256 h;
    ASSERT_EQ(sha256_init(h), Error::Ok);
    ASSERT_EQ(sha256_update(h, span(bytes("a"))), Error::Ok);
    Sha256 fork;
    // The fork is taken after "a" and before "bc". At the end h must give the digest of "abc"
    // while the fork still gives that of "a", which fails if the two share state.
    ASSERT_EQ(sha256_copy(fork, h), Error::Ok);
    ASSERT_EQ(sha256_peek(h, out), Error::Ok);
    uint8_t expect[32];
    ASSERT_EQ(sha256(span(bytes("a")), expect), Error::Ok);
    EXPECT_EQ(hex(out, 32), hex(expect, 32));
    // This update follows a peek. If peeking finalised the state itself, the result could not
    // match the one-shot digest of "abc".
    ASSERT_EQ(sha256_update(h, span(bytes("bc"))), Error::Ok);
    ASSERT_EQ(sha256_peek(h, out), Error::Ok);
    EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_EQ(sha256_peek(fork, out), Error::Ok);
    EXPECT_EQ(hex(out, 32), hex(expect, 32));

    // A state that skipped sha256_init must be refused with an error by both update and peek.
    Sha256 uninit;
    EXPECT_EQ(sha256_update(uninit, span(bytes("x"))), Error::CryptoError);
    EXPECT_EQ(sha256_peek(uninit, out), Error::CryptoError);
}

TEST(Hmac, Rfc4231Case2AndParts) {
    uint8_t out[32];
    ASSERT_EQ(hmac_sha256(span(bytes("Jefe")), span(bytes("what do ya want for nothing?")), out),
              Error::Ok);
    EXPECT_EQ(hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // These vectors are named because the parts array holds spans into them past this statement;
    // spans over temporaries would dangle by the time the MAC is computed.
    auto a = bytes("what do ya ");
    auto b = bytes("want for nothing?");
    // The empty part in the middle must add nothing, so the three parts together are the same
    // message as the whole string above.
    ByteSpan parts[3] = {span(a), ByteSpan(), span(b)};
    uint8_t out2[32];
    ASSERT_EQ(hmac_sha256(span(bytes("Jefe")), parts, 3, out2), Error::Ok);
    EXPECT_EQ(hex(out2, 32), hex(out, 32));
}

TEST(Hkdf, Rfc5869Sha256Vectors) {
    struct Case {
        const char *ikm, *salt, *info, *prk, *okm;
    } cases[] = {
        // Test case 1.
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9", "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        // Test case 3: empty salt and info.
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        uint8_t prk[32];
        // Extract takes the salt first and the input key material second. Both are byte spans, so
        // swapping them would compile and only the expected prk would show it.
        ASSERT_EQ(hkdf_extract(span(unhex(c.salt)), span(unhex(c.ikm)), prk), Error::Ok);
        EXPECT_EQ(hex(prk, 32), c.prk);
        // 42 bytes need two SHA-256 blocks, with the second cut to 10 bytes, so both the chaining
        // between blocks and the short tail are checked.
        std::vector<uint8_t> okm(42);
        ASSERT_EQ(hkdf_expand(ByteSpan(prk, 32), span(unhex(c.info)), okm.data(), okm.size()),
                  Error::Ok);
        EXPECT_EQ(hex(okm), c.okm);
    }
}

TEST(Hkdf, LengthLimits) {
    uint8_t prk[32] = {1};
    // HKDF-Expand numbers its blocks with one byte, so the most it can give is 255 * 32 = 8160
    // bytes. The buffer holds one more to ask for 8161, and the fill shows whether a refused call
    // wrote anything.
    std::vector<uint8_t> out(255 * 32 + 1, 0xAA);
    EXPECT_EQ(hkdf_expand(ByteSpan(prk, 32), ByteSpan(), out.data(), out.size()),
              Error::CryptoError);
    EXPECT_EQ(out[0], 0xAA); // nothing written
    EXPECT_EQ(hkdf_expand(ByteSpan(prk, 32), ByteSpan(), out.data(), 255 * 32), Error::Ok);

    uint8_t o[32];
    // The label's length byte also counts the six bytes of "tls13 ": 249 + 6 = 255 still fits, 250
    // + 6 = 256 does not.
    std::string label249(249, 'x'), label250(250, 'x');
    EXPECT_EQ(hkdf_expand_label(ByteSpan(prk, 32), label249.c_str(), ByteSpan(), o, 32), Error::Ok);
    EXPECT_EQ(hkdf_expand_label(ByteSpan(prk, 32), label250.c_str(), ByteSpan(), o, 32),
              Error::CryptoError);
    // The context has a one-byte length of its own, so 255 bytes is the longest that can be
    // encoded.
    std::vector<uint8_t> ctx255(255), ctx256(256);
    EXPECT_EQ(hkdf_expand_label(ByteSpan(prk, 32), "a", span(ctx255), o, 32), Error::Ok);
    EXPECT_EQ(hkdf_expand_label(ByteSpan(prk, 32), "a", span(ctx256), o, 32), Error::CryptoError);
}

TEST(Hkdf, ExpandLabelEncodesHkdfLabel) {
    // The info of HKDF-Expand-Label is length || len("tls13 "+label) ||
    // "tls13 "+label || len(context) || context (RFC 8446 §7.1).
    uint8_t secret[32];
    for (int i = 0; i < 32; i++)
        secret[i] = uint8_t(i);
    auto ctx = unhex("0102");
    uint8_t via_label[20], via_expand[20];
    ASSERT_EQ(hkdf_expand_label(ByteSpan(secret, 32), "quic x", span(ctx), via_label, 20),
              Error::Ok);
    // Built by hand: 0014 is the output length 20, 0c is 12 for "tls13 " plus "quic x", then come
    // those 12 bytes, 02 for the context length and the context. Plain expand over this must equal
    // the label call.
    auto info = unhex("0014 0c 746c73313320717569632078 02 0102");
    ASSERT_EQ(hkdf_expand(ByteSpan(secret, 32), span(info), via_expand, 20), Error::Ok);
    EXPECT_EQ(hex(via_label, 20), hex(via_expand, 20));
}

// Several labels from one secret give what one call per label gives, for
// outputs of no, one and several hash blocks; a label over the limits fails
// the whole request before anything is written.
TEST(Hkdf, ExpandLabelsMatchOneByOne) {
    uint8_t secret[32], other[32];
    for (int i = 0; i < 32; i++) {
        secret[i] = uint8_t(i);
        other[i] = uint8_t(0x80 + i);
    }
    auto ctx = unhex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    // The 80-byte output takes three hash blocks (32 + 32 + 16). The one-byte array is a marker:
    // its entry asks for length 0, so the 0xAA must still be there afterwards.
    uint8_t key[16], none[1] = {0xAA}, iv[12], longer[80], traffic[32];
    const HkdfLabel labels[] = {{"quic key", ByteSpan(), key, 16},
                                {"empty", ByteSpan(), none, 0},
                                {"quic iv", ByteSpan(), iv, 12},
                                {"longer", span(ctx), longer, 80},
                                {"c hs traffic", span(ctx), traffic, 32}};
    // A MAC under another key first: the batch must not reuse its state.
    uint8_t mac[32];
    ASSERT_EQ(hmac_sha256(ByteSpan(other, 32), span(ctx), mac), Error::Ok);
    ASSERT_EQ(hkdf_expand_labels(ByteSpan(secret, 32), labels, 5), Error::Ok);
    EXPECT_EQ(none[0], 0xAA);
    for (const HkdfLabel& l : labels) {
        // One spare byte keeps the vector non-empty for the zero-length label.
        std::vector<uint8_t> one(l.len + 1);
        ASSERT_EQ(hkdf_expand_label(ByteSpan(secret, 32), l.label, l.context, one.data(), l.len),
                  Error::Ok);
        EXPECT_EQ(hex(l.out, l.len), hex(one.data(), l.len)) << l.label;
    }
    uint8_t mac_again[32];
    // The same MAC again after the batch. It would differ if the batch left its own secret in the
    // HMAC state this call uses.
    ASSERT_EQ(hmac_sha256(ByteSpan(other, 32), span(ctx), mac_again), Error::Ok);
    EXPECT_EQ(hex(mac_again, 32), hex(mac, 32));

    std::string label250(250, 'x');
    uint8_t a[32], b[32];
    std::memset(a, 0xAA, 32);
    // The good label comes first on purpose: a[0] stays 0xAA only if the limits of all entries are
    // checked before the first output is written.
    const HkdfLabel bad[] = {{"a", ByteSpan(), a, 32}, {label250.c_str(), ByteSpan(), b, 32}};
    EXPECT_EQ(hkdf_expand_labels(ByteSpan(secret, 32), bad, 2), Error::CryptoError);
    EXPECT_EQ(a[0], 0xAA);
}

// Inside (nested) sessions the context stays keyed between calls; every
// call must still use its own key.
TEST(Hkdf, SessionsGiveTheSameResults) {
    // Keys go a, b, a, with the last call repeating the first. A context that wrongly stayed keyed
    // with b would change z, and one still keyed with a would change y.
    auto run = [](std::string& out) {
        const uint8_t a[32] = {1}, b[32] = {2};
        uint8_t x[32], y[32], z[32];
        EXPECT_EQ(hkdf_expand_label(ByteSpan(a, 32), "quic key", ByteSpan(), x, 32), Error::Ok);
        EXPECT_EQ(hmac_sha256(ByteSpan(b, 32), ByteSpan(a, 32), y), Error::Ok);
        EXPECT_EQ(hkdf_expand_label(ByteSpan(a, 32), "quic key", ByteSpan(), z, 32), Error::Ok);
        out = hex(x, 32) + hex(y, 32) + hex(z, 32);
    };
    std::string plain, in_session, nested;
    run(plain);
    {
        // The session lasts for its scope. The inner one opens and closes while this one is still
        // open, so the nested run happens two levels deep.
        HmacSession outer;
        run(in_session);
        {
            HmacSession inner;
            run(nested);
        }
    }
    EXPECT_EQ(in_session, plain);
    EXPECT_EQ(nested, plain);
    // Each result is 64 hex digits, so x sits at 0 and z at 128, with y between them. Equal x and
    // z show that using b in the middle left no trace.
    EXPECT_EQ(plain.substr(0, 64), plain.substr(128, 64));
}

// Each thread has its own HMAC context: threads deriving under different
// keys at once get the results a single thread gets.
TEST(Hkdf, ThreadsDeriveIndependently) {
    constexpr int kThreads = 4;
    // Filled by one thread before the others start and only read after that, so the workers can
    // share it without a lock.
    uint8_t expect[kThreads][32];
    for (int t = 0; t < kThreads; t++) {
        const uint8_t secret[32] = {uint8_t(t + 1)};
        ASSERT_EQ(hkdf_expand_label(ByteSpan(secret, 32), "quic ku", ByteSpan(), expect[t], 32),
                  Error::Ok);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Each worker copies t, because the loop variable moves on while the thread runs. The expected
    // values and the counter are shared by reference, which holds because the threads are joined
    // before those go out of scope.
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &expect, &wrong] {
            const uint8_t secret[32] = {uint8_t(t + 1)};
            for (int i = 0; i < 2000; i++) {
                uint8_t out[32];
                // A failed call and a wrong result count alike. The || order matters: out is
                // compared only after a successful derivation has filled it.
                if (hkdf_expand_label(ByteSpan(secret, 32), "quic ku", ByteSpan(), out, 32) !=
                        Error::Ok ||
                    std::memcmp(out, expect[t], 32) != 0)
                    wrong++;
            }
        });
    // Joining comes before the counter is read, and before the vector is destroyed, since
    // destroying a std::thread that is still joinable ends the program.
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(X25519, Rfc7748Section5_2Vectors) {
    struct Case {
        const char *scalar, *u, *out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // The u-coordinate has its top bit set, which must be ignored.
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case& c : cases) {
        uint8_t out[32];
        // The scalars go in as published, not clamped. The first starts with a5, whose low three
        // bits X25519 clears to give a0, so these vectors also check that clamping happens inside
        // the call.
        ASSERT_EQ(x25519_shared(unhex(c.scalar).data(), unhex(c.u).data(), out), Error::Ok);
        EXPECT_EQ(hex(out, 32), c.out);
    }
}

TEST(X25519, Rfc7748IteratedLadder) {
    // k = u = 9; repeatedly (k, u) = (X25519(k, u), k).
    std::vector<uint8_t> k(32, 0), u(32, 0);
    k[0] = 9;
    u[0] = 9;
    for (int i = 1; i <= 1000; i++) {
        // A separate output buffer, because the old k is still needed: it becomes the next u
        // before k takes the new value.
        std::vector<uint8_t> next(32);
        ASSERT_EQ(x25519_shared(k.data(), u.data(), next.data()), Error::Ok);
        u = k;
        k = next;
        // The value after one round tells a wrong single multiplication from an error that only
        // builds up over the 1000 rounds.
        if (i == 1) {
            EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748Section6_1DiffieHellman) {
    auto a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto b = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    uint8_t apub[32], bpub[32], k1[32], k2[32];
    ASSERT_EQ(x25519_public(a.data(), apub), Error::Ok);
    ASSERT_EQ(x25519_public(b.data(), bpub), Error::Ok);
    EXPECT_EQ(hex(apub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(bpub, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Each side combines its own private key with the other's public one. The two results must
    // equal each other and the published secret.
    ASSERT_EQ(x25519_shared(a.data(), bpub, k1), Error::Ok);
    ASSERT_EQ(x25519_shared(b.data(), apub, k2), Error::Ok);
    EXPECT_EQ(hex(k1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(hex(k2, 32), hex(k1, 32));
}

// The same exchange with key pairs kept by the library: the public value
// comes from making the pair, the secret from the kept key.
TEST(X25519, KeptKeyPairsAgreeWithRfc7748Section6_1) {
    auto a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto b = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    X25519Key ka, kb;
    uint8_t apub[32], bpub[32], k1[32], k2[32];
    ASSERT_EQ(x25519_key_init(ka, a.data(), apub), Error::Ok);
    ASSERT_EQ(x25519_key_init(kb, b.data(), bpub), Error::Ok);
    EXPECT_EQ(hex(apub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(bpub, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // A moved key keeps working; the moved-from one holds nothing.
    X25519Key moved = std::move(ka);
    ASSERT_EQ(x25519_key_shared(moved, bpub, k1), Error::Ok);
    ASSERT_EQ(x25519_key_shared(kb, apub, k2), Error::Ok);
    EXPECT_EQ(hex(k1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(hex(k2, 32), hex(k1, 32));
    // The fill makes the next check meaningful: on failure the output must be overwritten with
    // zeros, so a caller that misses the error does not go on with old key bytes.
    std::memset(k1, 0xAA, 32);
    EXPECT_EQ(x25519_key_shared(ka, bpub, k1), Error::CryptoError);
    EXPECT_EQ(hex(k1, 32), std::string(64, '0'));
    // Re-initialising replaces the pair.
    ASSERT_EQ(x25519_key_init(moved, b.data(), apub), Error::Ok);
    EXPECT_EQ(hex(apub, 32), hex(bpub, 32));
}

TEST(X25519, SmallOrderPeerGivesIdentityElement) {
    auto a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    X25519Key key;
    uint8_t apub[32];
    ASSERT_EQ(x25519_key_init(key, a.data(), apub), Error::Ok);
    // All of these points have an order that divides 8. Clamping makes every X25519 scalar a
    // multiple of 8, so whatever the private key, the product is the identity and the shared
    // secret would be all zeros.
    const char* small_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000", // 0
        "0100000000000000000000000000000000000000000000000000000000000000", // 1
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // p - 1
    };
    for (const char* u : small_order) {
        uint8_t out[32];
        // Filled anew before each call, so the zeros checked afterwards come from that call and
        // not from the one before.
        std::memset(out, 0xAA, 32);
        EXPECT_EQ(x25519_shared(a.data(), unhex(u).data(), out), Error::IdentityElement) << u;
        EXPECT_EQ(hex(out, 32), std::string(64, '0'));
        std::memset(out, 0xAA, 32);
        // The kept-key route must refuse the same points with the same error and the same cleared
        // output as the raw one.
        EXPECT_EQ(x25519_key_shared(key, unhex(u).data(), out), Error::IdentityElement) << u;
        EXPECT_EQ(hex(out, 32), std::string(64, '0'));
    }
}

TEST(P256, PointDecodeChecksCurveAndForm) {
    // The uncompressed form: the byte 04, then 32 bytes of x and 32 of y. As hex, that puts x at
    // offset 2 and y at offset 66, which the substr calls below rely on.
    const std::string good = "04"
                             "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                             "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
    P256Point p;
    ASSERT_EQ(p256_point_decode(span(unhex(good)), p), Error::Ok);
    uint8_t enc[65];
    p256_point_encode(p, enc);
    // Encoding the decoded point must give back the exact input bytes.
    EXPECT_EQ(hex(enc, 65), good);

    // The order of this list matters: the entry with the changed y is picked as bad[7] further
    // down, so new entries belong after it.
    std::vector<std::string> bad = {
        "",
        "04",
        good.substr(0, 128),          // 64 bytes
        good + "00",                  // 66 bytes
        "02" + good.substr(2),        // compressed prefix, 65 bytes
        "06" + good.substr(2),        // hybrid form
        "00" + good.substr(2),        // infinity marker
        good.substr(0, 128) + "98",   // y changed: off the curve
        "04" + std::string(128, '0'), // (0, 0) is not on the curve
        // x = p (not a canonical field element), y from the valid point.
        "04ffffffff00000001000000000000000000000000ffffffffffffffffffffffff" + good.substr(66),
    };
    for (const std::string& b : bad)
        EXPECT_EQ(p256_point_decode(span(unhex(b)), p), Error::CryptoError) << b;
    // The last good point is remembered; that must not let a near one pass.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(p256_point_decode(span(unhex(good)), p), Error::Ok);
        // bad[7] shares x and all but the last byte of y with the good point (99 became 98), so a
        // comparison of x or of a prefix alone would accept it. The second round checks that the
        // good point still decodes after the refusal.
        EXPECT_EQ(p256_point_decode(span(unhex(bad[7])), p), Error::CryptoError);
    }
}

TEST(P256, ScalarRangeAndBasePoint) {
    auto n = unhex(kP256N);
    auto nm1 = n;
    // The last byte of n is 0x51, so this gives n - 1 without a borrow.
    nm1[31]--;
    std::vector<uint8_t> zero(32, 0), one(32, 0), ff(32, 0xff);
    one[31] = 1;
    // Bytes 4 to 7 of n are zero, so raising byte 7 makes the value larger while the first four
    // bytes stay equal.
    auto above_first_word = n;
    above_first_word[7] = 1; // n with a higher middle byte: still >= n
    EXPECT_TRUE(p256_scalar_below_order(nm1.data()));
    // Zero counts as below the order. This check alone therefore does not make a scalar usable as
    // a key; zero has to be refused separately, as p256_public_from_scalar does below.
    EXPECT_TRUE(p256_scalar_below_order(zero.data()));
    EXPECT_FALSE(p256_scalar_below_order(n.data()));
    EXPECT_FALSE(p256_scalar_below_order(ff.data()));
    EXPECT_FALSE(p256_scalar_below_order(above_first_word.data()));

    uint8_t pub[65];
    // Scalar 1 gives the base point itself, so the expected value is the curve's published
    // generator.
    ASSERT_EQ(p256_public_from_scalar(one.data(), pub), Error::Ok);
    EXPECT_EQ(hex(pub, 65), "04"
                            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    // Zero has its own error, since it maps to the point at infinity, while n and above are out of
    // range and give CryptoError.
    EXPECT_EQ(p256_public_from_scalar(zero.data(), pub), Error::IdentityElement);
    EXPECT_EQ(p256_public_from_scalar(n.data(), pub), Error::CryptoError);
    EXPECT_EQ(p256_public_from_scalar(ff.data(), pub), Error::CryptoError);
    ASSERT_EQ(p256_public_from_scalar(nm1.data(), pub), Error::Ok); // -G
    // Negating a point keeps x and changes only y, so just the first 33 bytes (04 and x) are
    // compared with the base point.
    EXPECT_EQ(hex(pub, 33), "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
}

// RFC 6979 A.2.5: P-256, SHA-256, message "sample".
TEST(P256, Rfc6979Sample) {
    auto x = unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    uint8_t pub[65];
    ASSERT_EQ(p256_public_from_scalar(x.data(), pub), Error::Ok);
    EXPECT_EQ(hex(pub, 65), "04"
                            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    uint8_t h[32];
    // This digest is below n, so RFC 6979's reduction step leaves it unchanged and h can go into
    // the input below as it is.
    ASSERT_EQ(sha256(span(bytes("sample")), h), Error::Ok);

    // The DRBG core with RFC 6979's own input (int2octets(x) || bits2octets(h))
    // reproduces the published nonce.
    std::vector<uint8_t> input(x);
    input.insert(input.end(), h, h + 32);
    uint8_t k[32];
    ASSERT_EQ(p256_drbg_scalar(span(input), false, k), Error::Ok);
    EXPECT_EQ(hex(k, 32), "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60");

    uint8_t r[32], s[32];
    // With the published nonce supplied, the signature has no other freedom, so r and s must match
    // the RFC byte for byte.
    ASSERT_EQ(p256_ecdsa_sign_with_nonce(x.data(), h, k, r, s), Error::Ok);
    EXPECT_EQ(hex(r, 32), "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716");
    EXPECT_EQ(hex(s, 32), "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
    EXPECT_EQ(p256_ecdsa_verify(pub, h, r, s), Error::Ok);
}

// Digests at the edges of the scalar range: zero, just below n, and values
// at or above n (reduced inside the signing arithmetic) all sign and verify.
TEST(P256, SignsDigestsAroundTheOrder) {
    uint8_t seed[32] = {7};
    uint8_t d[32], pub[65];
    ASSERT_EQ(p256_scalar_from_seed(seed, d, pub), Error::Ok);
    // Zero, n - 1 (ending in 50), n itself (ending in 51) and the largest 32-byte value. Modulo n
    // the third is zero again, so signing has to cope with a digest that vanishes.
    std::vector<std::vector<uint8_t>> digests = {
        std::vector<uint8_t>(32, 0x00),
        unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"),
        unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
        std::vector<uint8_t>(32, 0xff),
    };
    for (const auto& h : digests) {
        uint8_t r[32], s[32];
        ASSERT_EQ(p256_ecdsa_sign(d, h.data(), r, s), Error::Ok);
        EXPECT_EQ(p256_ecdsa_verify(pub, h.data(), r, s), Error::Ok) << hex(h.data(), 32);
    }
}

TEST(P256, DeterministicSignaturesVerifyAndTamperingFails) {
    uint8_t seed[32];
    for (int i = 0; i < 32; i++)
        seed[i] = uint8_t(0xA0 + i);
    uint8_t d[32], pub[65];
    ASSERT_EQ(p256_scalar_from_seed(seed, d, pub), Error::Ok);
    EXPECT_TRUE(p256_scalar_below_order(d));
    uint8_t pub2[65];
    // The public key returned with the scalar must be the one that a separate derivation from d
    // gives.
    ASSERT_EQ(p256_public_from_scalar(d, pub2), Error::Ok);
    EXPECT_EQ(hex(pub, 65), hex(pub2, 65));

    // The seed derivation is the DRBG over seed || 32 x 0x01 || 32 x 0x00.
    std::vector<uint8_t> input(seed, seed + 32);
    // resize fills only what it adds: bytes 32 to 63 get 0x01 here and 64 to 95 get 0x00 on the
    // next line, leaving the seed in front.
    input.resize(64, 0x01);
    input.resize(96, 0x00);
    uint8_t d2[32];
    // The flag is true for a key seed and false for the nonces below. A change to either
    // derivation has to keep its own setting, or stored seeds would lead to other keys.
    ASSERT_EQ(p256_drbg_scalar(span(input), true, d2), Error::Ok);
    EXPECT_EQ(hex(d2, 32), hex(d, 32));

    for (int msg = 0; msg < 16; msg++) {
        uint8_t h[32];
        std::string m = "CertificateVerify content " + std::to_string(msg);
        ASSERT_EQ(sha256(span(bytes(m.c_str())), h), Error::Ok);
        uint8_t r1[32], s1[32], r2[32], s2[32];
        ASSERT_EQ(p256_ecdsa_sign(d, h, r1, s1), Error::Ok);
        // Signing the same digest twice must give identical bytes, as the nonce depends only on
        // the key and the digest.
        ASSERT_EQ(p256_ecdsa_sign(d, h, r2, s2), Error::Ok);
        EXPECT_EQ(hex(r1, 32) + hex(s1, 32), hex(r2, 32) + hex(s2, 32));
        ASSERT_EQ(p256_ecdsa_verify(pub, h, r1, s1), Error::Ok);

        // The nonce is the DRBG over 32 x 0x00 || d || h.
        std::vector<uint8_t> nin(32, 0);
        nin.insert(nin.end(), d, d + 32);
        nin.insert(nin.end(), h, h + 32);
        uint8_t k[32], rk[32], sk[32];
        ASSERT_EQ(p256_drbg_scalar(span(nin), false, k), Error::Ok);
        // Signing with the nonce derived here must reproduce r1 and s1, which ties p256_ecdsa_sign
        // to this exact input layout.
        ASSERT_EQ(p256_ecdsa_sign_with_nonce(d, h, k, rk, sk), Error::Ok);
        EXPECT_EQ(hex(rk, 32) + hex(sk, 32), hex(r1, 32) + hex(s1, 32));

        // One flipped bit anywhere breaks verification.
        uint8_t t[32];
        std::memcpy(t, h, 32);
        // The changed byte moves with each message. For msg = 5 it is byte 5 of the digest, byte
        // 35 % 32 = 3 of r and byte 25 of s; as 7 and 5 share no factor with 32, the 16 messages
        // hit 16 different bytes of each.
        t[msg % 32] ^= 0x01;
        EXPECT_EQ(p256_ecdsa_verify(pub, t, r1, s1), Error::CryptoError);
        std::memcpy(t, r1, 32);
        t[(msg * 7) % 32] ^= 0x80;
        EXPECT_EQ(p256_ecdsa_verify(pub, h, t, s1), Error::CryptoError);
        std::memcpy(t, s1, 32);
        t[(msg * 5) % 32] ^= 0x02;
        EXPECT_EQ(p256_ecdsa_verify(pub, h, r1, t), Error::CryptoError);
    }
}

TEST(P256, VerifyRejectsOutOfRangeValuesAndBadKeys) {
    auto x = unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    uint8_t pub[65], h[32], r[32], s[32];
    ASSERT_EQ(p256_public_from_scalar(x.data(), pub), Error::Ok);
    ASSERT_EQ(sha256(span(bytes("sample")), h), Error::Ok);
    ASSERT_EQ(p256_ecdsa_sign(x.data(), h, r, s), Error::Ok);
    // Shows the untouched signature is good first, so each refusal below is due to the one value
    // that was changed.
    ASSERT_EQ(p256_ecdsa_verify(pub, h, r, s), Error::Ok);

    auto n = unhex(kP256N);
    std::vector<uint8_t> zero(32, 0);
    // Zero and n are the nearest values outside 1 to n - 1. Both are tried as r and as s, with the
    // other half left valid.
    EXPECT_EQ(p256_ecdsa_verify(pub, h, zero.data(), s), Error::CryptoError);
    EXPECT_EQ(p256_ecdsa_verify(pub, h, r, zero.data()), Error::CryptoError);
    EXPECT_EQ(p256_ecdsa_verify(pub, h, n.data(), s), Error::CryptoError);
    EXPECT_EQ(p256_ecdsa_verify(pub, h, r, n.data()), Error::CryptoError);
    // (r, n - s) is the other valid form for the same nonce; it verifies too,
    // which is ECDSA's known malleability, not a fault.

    // Another key's public point, and a point off the curve.
    uint8_t other[65];
    // Twice the base point is a valid key that did not sign, so it must fail in the signature
    // equation. The point after it must fail earlier, for not being on the curve.
    std::vector<uint8_t> two(32, 0);
    two[31] = 2;
    ASSERT_EQ(p256_public_from_scalar(two.data(), other), Error::Ok);
    EXPECT_EQ(p256_ecdsa_verify(other, h, r, s), Error::CryptoError);
    // Alters the last byte of y. pub is spoiled from here on, so checks that need the real key
    // belong above.
    pub[64] ^= 1;
    EXPECT_EQ(p256_ecdsa_verify(pub, h, r, s), Error::CryptoError);

    // Signing with an out-of-range scalar.
    EXPECT_EQ(p256_ecdsa_sign(n.data(), h, r, s), Error::CryptoError);
    // Zero is below n, so an upper bound check would let it through. It must be refused both as a
    // private key, here, and as a nonce, on the next line.
    EXPECT_EQ(p256_ecdsa_sign(zero.data(), h, r, s), Error::CryptoError);
    EXPECT_EQ(p256_ecdsa_sign_with_nonce(x.data(), h, zero.data(), r, s), Error::CryptoError);
    EXPECT_EQ(p256_ecdsa_sign_with_nonce(x.data(), h, n.data(), r, s), Error::CryptoError);
}

// The verifier hands the library r and s as minimal DER integers: values
// with leading zero bytes and with the high bit set must verify too.
TEST(P256, VerifiesSignaturesWithShortAndLongIntegers) {
    // The scalar is big-endian, so these bytes are its highest ones. The value is large but still
    // below n, which starts with ff.
    const uint8_t d[32] = {0x11, 0x22, 0x33};
    uint8_t pub[65];
    ASSERT_EQ(p256_public_from_scalar(d, pub), Error::Ok);
    // One flag for each encoding to be met: r with a leading zero byte, s with one, and r with its
    // top bit set. DER drops leading zeros and puts a 00 in front of a set top bit, so the
    // integer's length varies.
    bool r_short = false, s_short = false, r_high = false;
    // i serves as the nonce, so it starts at 1 because zero is refused. A leading zero byte turns
    // up about once in 256 signatures, so 4095 tries give some 16 chances for each of r and s, and
    // the loop stops once all three cases are seen.
    for (int i = 1; i < 4096 && !(r_short && s_short && r_high); i++) {
        uint8_t k[32] = {}, h[32] = {uint8_t(i >> 8), uint8_t(i)}, r[32], s[32];
        // The nonce is i as a big-endian number: 300 becomes 01 2c in bytes 30 and 31. The digest
        // starts with the same two bytes, so every round signs something different, and the whole
        // run is repeatable.
        k[30] = uint8_t(i >> 8);
        k[31] = uint8_t(i);
        ASSERT_EQ(p256_ecdsa_sign_with_nonce(d, h, k, r, s), Error::Ok);
        // True only for a case not met before, so a few signatures are verified instead of
        // thousands.
        const bool interesting =
            (r[0] == 0 && !r_short) || (s[0] == 0 && !s_short) || (r[0] & 0x80 && !r_high);
        if (!interesting) continue;
        r_short = r_short || r[0] == 0;
        s_short = s_short || s[0] == 0;
        r_high = r_high || r[0] & 0x80;
        EXPECT_EQ(p256_ecdsa_verify(pub, h, r, s), Error::Ok) << i;
        // With one digest bit changed, the same r and s must fail, so an odd-length encoding is
        // not simply accepted.
        h[31] ^= 1;
        EXPECT_EQ(p256_ecdsa_verify(pub, h, r, s), Error::CryptoError) << i;
    }
    // Without this the test could pass having met none of the encodings it is meant to cover.
    EXPECT_TRUE(r_short && s_short && r_high);
}

// The verifier keeps the library key of the last point it saw: another
// point must never be checked with it, from one thread or several.
TEST(P256, VerifyKeyFollowsThePoint) {
    struct Signed {
        uint8_t pub[65], r[32], s[32];
    } keys[2];
    uint8_t h[32];
    ASSERT_EQ(sha256(span(bytes("content")), h), Error::Ok);
    for (int i = 0; i < 2; i++) {
        // The two private keys differ in their first byte. Both sign the same digest, so only the
        // public point decides which signature is right.
        const uint8_t d[32] = {uint8_t(i + 1), 0x55};
        ASSERT_EQ(p256_public_from_scalar(d, keys[i].pub), Error::Ok);
        ASSERT_EQ(p256_ecdsa_sign(d, h, keys[i].r, keys[i].s), Error::Ok);
    }
    // Expected outcome of checking key k's point against signature j's.
    auto check = [&](int k, int j) {
        return p256_ecdsa_verify(keys[k].pub, h, keys[j].r, keys[j].s) ==
               (k == j ? Error::Ok : Error::CryptoError);
    };
    // Checks with a right and a wrong signature alternate with changes of key. In the step from
    // {0, 1} to {1, 0}, for instance, a key left over from point 0 would accept signature 0 and
    // turn the expected refusal into a pass.
    const int order[][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {1, 0}};
    for (const auto& kj : order)
        EXPECT_TRUE(check(kj[0], kj[1])) << kj[0] << " " << kj[1];

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([t, &check, &wrong] {
            // Over four rounds thread 0 goes through the pairs (0,0), (1,0), (0,1), (1,1), and
            // thread 1 starts from (1,1). At equal i the two threads use different points, so a
            // remembered key that leaks between them gives a wrong answer.
            for (int i = 0; i < 100; i++)
                if (!check((i + t) % 2, (i / 2 + t) % 2)) wrong++;
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Both ways of driving the library: the provider's functions directly (the
// default where available) and EVP. The block cipher and AEAD tests run
// their cases under both.
struct CryptoPath {
    bool direct;
    // The switch is global, not tied to a thread or a key, so this object sets it for the scope it
    // lives in. Keys made in that scope take the chosen path.
    explicit CryptoPath(bool d) : direct(d) { crypto_set_direct(d); }
    // Returns to the default, true, and not to the earlier setting, so these objects are not meant
    // to be nested. It also runs when an ASSERT leaves the test early, which keeps the next test
    // on the default path.
    ~CryptoPath() { crypto_set_direct(true); }
};

TEST(Aes, Fips197BlockAndUninitialisedKey) {
    // Without the direct path, the first pass of the loop could not do what its trace says.
    EXPECT_TRUE(hp_direct_available());
    for (bool direct : {true, false}) {
        CryptoPath path(direct);
        SCOPED_TRACE(direct ? "direct" : "evp");
        auto key = unhex("000102030405060708090a0b0c0d0e0f");
        auto pt = unhex("00112233445566778899aabbccddeeff");
        HpKey hp;
        uint8_t out[16];
        // A key that was not initialised gives an error on both paths.
        EXPECT_EQ(hp_key_encrypt_block(hp, pt.data(), out), Error::CryptoError);
        ASSERT_EQ(hp_key_init(hp, key.data()), Error::Ok);
        // The path is fixed when the key is made: the direct pointer is set on one path and null
        // on the other. This proves that each pass really takes the route it names.
        EXPECT_EQ(hp.direct != nullptr, direct);
        ASSERT_EQ(hp_key_encrypt_block(hp, pt.data(), out), Error::Ok);
        EXPECT_EQ(hex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
        // No state carries over between blocks.
        ASSERT_EQ(hp_key_encrypt_block(hp, pt.data(), out), Error::Ok);
        EXPECT_EQ(hex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
        HpKey moved = std::move(hp);
        ASSERT_EQ(hp_key_encrypt_block(moved, pt.data(), out), Error::Ok);
        // Moving must leave the old object unusable, and not let two objects work with one key.
        EXPECT_EQ(hp_key_encrypt_block(hp, pt.data(), out), Error::CryptoError);
    }
}

// The checks common to both paths. The caller selects the path before the call, because aead_init
// is where the choice takes effect.
void gcm_known_answers() {
    std::vector<uint8_t> key(16, 0), nonce(12, 0);
    Aead a;
    ASSERT_EQ(aead_init(a, key.data()), Error::Ok);
    uint8_t tag[16];
    // GCM test case 1: empty plaintext.
    ASSERT_EQ(aead_seal(a, nonce.data(), ByteSpan(), nullptr, 0, tag), Error::Ok);
    EXPECT_EQ(hex(tag, 16), "58e2fccefa7e3061367f1d57a4e7455a");
    // Test case 2: one zero block.
    std::vector<uint8_t> data(16, 0);
    // This form works in place: data is replaced by its ciphertext, and the open below turns the
    // same buffer back into the 16 zero bytes.
    ASSERT_EQ(aead_seal(a, nonce.data(), ByteSpan(), data.data(), 16, tag), Error::Ok);
    EXPECT_EQ(hex(data), "0388dace60b6a392f328c2b971b2fe78");
    EXPECT_EQ(hex(tag, 16), "ab6e47d42cec13bdf53a67b21257bddf");
    ASSERT_EQ(aead_open(a, nonce.data(), ByteSpan(), data.data(), 16, tag), Error::Ok);
    EXPECT_EQ(hex(data), std::string(32, '0'));
}

TEST(Aead, GcmKnownAnswers) {
    EXPECT_TRUE(aead_direct_available());
    for (bool direct : {true, false}) {
        CryptoPath path(direct);
        SCOPED_TRACE(direct ? "direct" : "evp");
        gcm_known_answers();
    }
}

void every_tamper_fails_to_open() {
    auto key = unhex("1f369613dd76d5467730efcbe3b1a22d");
    auto nonce = unhex("fa044b2f42a3fd3b46fb255c");
    auto aad = unhex("c300000001088394c8f03e5157080000449e00000002");
    std::vector<uint8_t> pt(100);
    for (size_t i = 0; i < pt.size(); i++)
        pt[i] = uint8_t(i * 3);
    Aead a;
    ASSERT_EQ(aead_init(a, key.data()), Error::Ok);
    std::vector<uint8_t> ct(pt);
    uint8_t tag[16];
    ASSERT_EQ(aead_seal(a, nonce.data(), span(aad), ct.data(), ct.size(), tag), Error::Ok);
    // Confirms that the buffer was really encrypted, or the tampering below would prove little.
    EXPECT_NE(hex(ct), hex(pt));

    // Takes its arguments by value, so each case changes a copy and the good set stays intact. The
    // output is a new buffer, which leaves the ciphertext as it was for the next attempt.
    auto try_open = [&](std::vector<uint8_t> n, std::vector<uint8_t> ad, std::vector<uint8_t> c,
                        std::vector<uint8_t> t) {
        std::vector<uint8_t> out(c.size());
        // Named because the call takes the address of a span, here as an array of one part.
        ByteSpan ad_span = span(ad);
        return aead_open(a, n.data(), &ad_span, 1, c.data(), c.size(), out.data(), t.data());
    };
    std::vector<uint8_t> t(tag, tag + 16);
    ASSERT_EQ(try_open(nonce, aad, ct, t), Error::Ok);
    // Steps through the 800 ciphertext bits by 13. As 13 is odd, the bit within the byte changes
    // each time (byte 0 bit 0, byte 1 bit 5, byte 3 bit 2), so all eight places are tried without
    // testing every bit.
    for (size_t bit = 0; bit < ct.size() * 8; bit += 13) {
        auto c = ct;
        c[bit / 8] ^= uint8_t(1 << (bit % 8));
        EXPECT_EQ(try_open(nonce, aad, c, t), Error::CryptoError) << bit;
    }
    // Each of the 16 tag bytes is altered in turn, which would expose a comparison that stops
    // short of the full tag.
    for (size_t i = 0; i < 16; i++) {
        auto tt = t;
        tt[i] ^= 0x40;
        EXPECT_EQ(try_open(nonce, aad, ct, tt), Error::CryptoError) << i;
    }
    // Associated data is not encrypted, but each of its bytes must still count towards the tag.
    for (size_t i = 0; i < aad.size(); i++) {
        auto ad = aad;
        ad[i] ^= 0x01;
        EXPECT_EQ(try_open(nonce, ad, ct, t), Error::CryptoError) << i;
    }
    auto n2 = nonce;
    n2[11] ^= 1;
    EXPECT_EQ(try_open(n2, aad, ct, t), Error::CryptoError);
    // A ciphertext one byte short, with the original tag, must fail too: the tag also covers the
    // length.
    EXPECT_EQ(try_open(nonce, aad, std::vector<uint8_t>(ct.begin(), ct.end() - 1), t),
              Error::CryptoError);
    // The key still opens after failures (no state left behind).
    ASSERT_EQ(try_open(nonce, aad, ct, t), Error::Ok);

    // AAD given in parts equals AAD given whole.
    ByteSpan parts[2] = {span(aad).sub(0, 5), span(aad).from(5)};
    std::vector<uint8_t> out(ct.size());
    EXPECT_EQ(aead_open(a, nonce.data(), parts, 2, ct.data(), ct.size(), out.data(), tag),
              Error::Ok);
    EXPECT_EQ(hex(out), hex(pt));

    // An Aead without aead_init must refuse to seal.
    Aead none;
    EXPECT_EQ(aead_seal(none, nonce.data(), span(aad), ct.data(), ct.size(), tag),
              Error::CryptoError);
}

TEST(Aead, EveryTamperFailsToOpen) {
    for (bool direct : {true, false}) {
        CryptoPath path(direct);
        SCOPED_TRACE(direct ? "direct" : "evp");
        every_tamper_fails_to_open();
    }
}

// The two paths give the same bytes for every length around the block size
// and a packet's, each opens what the other sealed, and one record moves
// between sealing and opening (as a packet key does) without carrying state
// from one call to the next, a failed open included.
TEST(Aead, DirectAndEvpAgree) {
    auto key = unhex("1f369613dd76d5467730efcbe3b1a22d");
    auto aad = unhex("c300000001088394c8f03e5157080000449e00000002");
    Aead direct, evp;
    {
        // The scope ends right after the key is made, so the setting covers only the
        // initialisation.
        CryptoPath p(true);
        ASSERT_EQ(aead_init(direct, key.data()), Error::Ok);
    }
    {
        // Once this scope closes the switch is back on direct, so the later calls work only if the
        // record keeps the path it was made with.
        CryptoPath p(false);
        ASSERT_EQ(aead_init(evp, key.data()), Error::Ok);
    }
    // The members show which path each record took. If both had ended up on the same one, the
    // comparison below would mean nothing.
    ASSERT_NE(direct.direct, nullptr);
    ASSERT_NE(evp.ctx, nullptr);
    // The direct side gets the associated data in two parts and the EVP side gets it whole, so
    // equal tags also show that the split makes no difference.
    ByteSpan parts[2] = {span(aad).sub(0, 7), span(aad).from(7)};
    for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(255),
                       size_t(1162), size_t(1500)}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> pt(len), nonce = unhex("fa044b2f42a3fd3b46fb255c");
        for (size_t i = 0; i < len; i++)
            pt[i] = uint8_t(i * 7 + len);
        // GCM must not see the same nonce twice under one key for different data. The low byte of
        // the length keeps these apart: 1162 gives 0x8a and 1500 gives 0xdc, and no two of the
        // eight lengths share a value.
        nonce[11] = uint8_t(len);
        std::vector<uint8_t> c1(len), c2(len), out(len);
        uint8_t t1[16], t2[16];
        // Sealing goes to a separate buffer, so pt stays available for the second seal and for
        // both comparisons.
        ASSERT_EQ(aead_seal(direct, nonce.data(), parts, 2, pt.data(), len, c1.data(), t1),
                  Error::Ok);
        const ByteSpan whole = span(aad);
        ASSERT_EQ(aead_seal(evp, nonce.data(), &whole, 1, pt.data(), len, c2.data(), t2),
                  Error::Ok);
        EXPECT_EQ(hex(c1), hex(c2));
        EXPECT_EQ(hex(t1, 16), hex(t2, 16));
        // Spoils t1 for the failed open that follows. From here on only t2 is a good tag, which is
        // why both successful opens use it.
        t1[0] ^= 1;
        EXPECT_EQ(aead_open(direct, nonce.data(), parts, 2, c2.data(), len, out.data(), t1),
                  Error::CryptoError);
        // The same record must open the same data right after a failure.
        ASSERT_EQ(aead_open(direct, nonce.data(), parts, 2, c2.data(), len, out.data(), t2),
                  Error::Ok);
        EXPECT_EQ(hex(out), hex(pt));
        // The crossed direction: the EVP record opens what the direct one sealed.
        ASSERT_EQ(aead_open(evp, nonce.data(), parts, 2, c1.data(), len, out.data(), t2),
                  Error::Ok);
        EXPECT_EQ(hex(out), hex(pt));
    }
    Aead moved = std::move(direct);
    uint8_t tag[16];
    // The key bytes serve as the nonce here, as only the return code matters. The moved record
    // must still seal and the emptied one must report an error.
    EXPECT_EQ(aead_seal(moved, key.data(), ByteSpan(), nullptr, 0, tag), Error::Ok);
    EXPECT_EQ(aead_seal(direct, key.data(), ByteSpan(), nullptr, 0, tag), Error::CryptoError);
}
