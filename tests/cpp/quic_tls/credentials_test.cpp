// Server credentials: the leaf-key search in certificates, the key checks,
// and the configuration built from them.
#include "quic_tls/credentials.h"
#include "quic_tls/messages.h"
#include "tests/cpp/quic_tls/test_certs.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;
using namespace velk_test;

namespace {

// The two object identifiers stand back to back with no SEQUENCE around them: 9 and 10 bytes with
// their headers, 19 in all, 38 hex digits. The table cuts the string by digits, so substr(0, 36)
// loses the last byte and substr(0, 2) keeps just the first tag.
const std::string kAlg = "06072a8648ce3d020106082a8648ce3d030107"; // id-ecPublicKey, prime256v1

// Gives the found key as hex, or an empty string when the search fails, so a failing row says
// nothing about what was left in the point buffer. The result code goes out through r. The decoded
// bytes sit in a named local because the span passed on is a pointer and a length into them.
std::string leaf_key_of(const std::string& leaf_hex, CredentialsResult* r) {
    auto leaf = unhex(leaf_hex);
    uint8_t point[kP256PointLen] = {};
    *r = leaf_public_key(span(leaf), point);
    return *r == CredentialsResult::Ok ? hex(point, sizeof point) : "";
}

// Uses EXPECT rather than ASSERT because the fatal form can only return from a void function; a
// bad scalar is reported and the key is still returned. The temporary from unhex lives until the
// end of the full expression, so it outlasts the call.
SigningKey key_of_scalar(const char* scalar_hex) {
    SigningKey k;
    EXPECT_EQ(credentials_key_from_scalar(span(unhex(scalar_hex)), k), CredentialsResult::Ok);
    return k;
}

} // namespace

TEST(LeafPublicKey, Table) {
    const std::string leaf = kLeafPoint, ca = kCaPoint;
    // Tag 03, length 0x42 = 66, a zero count of unused bits, then the 65-byte uncompressed point:
    // 1 + 65 = 66.
    const std::string bits = "034200" + leaf; // BIT STRING, 66 bytes, no unused bits
    // A point that is not on the curve: the leaf point with its last byte changed.
    const std::string off_curve = leaf.substr(0, 128) + "98";
    // Rows vary one part of the identifier, header and point sequence. 0x81 and 0x88 announce one
    // and eight length bytes and both say 66; nine are refused. "length 65" is consistent in
    // itself but leaves a 64-byte point. "point cut short" still says 66 with 65 bytes left, so
    // the bound must be checked. After an unusable match the search has to go on, and "stray byte"
    // starts 06 06 07, which a search that skips past a partial match would miss.
    struct Case {
        const char* name;
        std::string input;
        CredentialsResult result;
        std::string key;
    } cases[] = {
        {"real certificate", kLeafCert, CredentialsResult::Ok, leaf},
        {"CA certificate", kCaCert, CredentialsResult::Ok, ca},
        {"raw 65-byte point", leaf, CredentialsResult::Ok, leaf},
        {"raw point off the curve", off_curve, CredentialsResult::LeafKeyMissing, ""},
        {"raw 65 bytes not a point", "02" + leaf.substr(2), CredentialsResult::LeafKeyMissing, ""},
        {"minimal", kAlg + bits, CredentialsResult::Ok, leaf},
        {"bytes around", "30ff" + kAlg + bits + "a0a1", CredentialsResult::Ok, leaf},
        {"long-form length, 1 byte", kAlg + "038142" + "00" + leaf, CredentialsResult::Ok, leaf},
        {"long-form length, 8 bytes", kAlg + "03880000000000000042" + "00" + leaf,
         CredentialsResult::Ok, leaf},
        {"long-form length, 9 bytes", kAlg + "0389000000000000000042" + "00" + leaf,
         CredentialsResult::LeafKeyMissing, ""},
        {"indefinite length", kAlg + "0380" + "00" + leaf, CredentialsResult::LeafKeyMissing, ""},
        {"length 65", kAlg + "034100" + leaf.substr(0, 128), CredentialsResult::LeafKeyMissing, ""},
        {"unused bits", kAlg + "034201" + leaf, CredentialsResult::LeafKeyMissing, ""},
        {"compressed point", kAlg + "034200" + "02" + leaf.substr(2),
         CredentialsResult::LeafKeyMissing, ""},
        {"point cut short", kAlg + bits.substr(0, bits.size() - 2),
         CredentialsResult::LeafKeyMissing, ""},
        {"not a BIT STRING", kAlg + "044200" + leaf, CredentialsResult::LeafKeyMissing, ""},
        {"identifier at the end", "3000" + kAlg, CredentialsResult::LeafKeyMissing, ""},
        {"identifier only partly", kAlg.substr(0, 36) + bits, CredentialsResult::LeafKeyMissing,
         ""},
        {"first occurrence unusable, second taken", kAlg + "0500" + kAlg + bits,
         CredentialsResult::Ok, leaf},
        {"two usable: the first wins", kAlg + "034200" + ca + kAlg + bits, CredentialsResult::Ok,
         ca},
        {"stray byte before the identifier", kAlg.substr(0, 2) + kAlg + bits, CredentialsResult::Ok,
         leaf},
        {"found point off the curve", kAlg + "034200" + off_curve,
         CredentialsResult::LeafKeyMissing, ""},
        {"shorter than the identifier", "06072a8648ce3d", CredentialsResult::LeafKeyMissing, ""},
        {"empty", "", CredentialsResult::LeafKeyMissing, ""},
    };
    for (const Case& c : cases) {
        CredentialsResult r;
        std::string key = leaf_key_of(c.input, &r);
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(key, c.key) << c.name;
    }
}

TEST(Credentials, KeyChecksAreDistinct) {
    SigningKey k;
    // short_seed is 31 bytes and serves below both as a seed and as a scalar, each with its own
    // length error.
    const std::vector<uint8_t> seed(32, 7), short_seed(31, 7), scalar = unhex(kLeafScalar);
    // A P-256 private scalar must lie in 1 to n - 1, so zero and n are the nearest values outside
    // the range at either end. Both have the right length and must fail on value instead.
    const std::vector<uint8_t> zero(32, 0),
        order = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f"
                      "3b9cac2fc632551"); // n itself
    EXPECT_EQ(credentials_key_from_seed(span(seed), k), CredentialsResult::Ok);
    EXPECT_EQ(credentials_key_from_seed(span(short_seed), k), CredentialsResult::SeedLength);
    EXPECT_EQ(credentials_key_from_scalar(span(scalar), k), CredentialsResult::Ok);
    // The public point is derived from the scalar, and it must equal the key that the leaf search
    // finds in the certificate.
    EXPECT_EQ(hex(k.public_point, 65), kLeafPoint);
    EXPECT_EQ(credentials_key_from_scalar(span(short_seed), k), CredentialsResult::ScalarLength);
    EXPECT_EQ(credentials_key_from_scalar(span(zero), k), CredentialsResult::ScalarInvalid);
    EXPECT_EQ(credentials_key_from_scalar(span(order), k), CredentialsResult::ScalarInvalid);

    // Generation takes the first seed that works; with none, it fails.
    uint8_t seeds[2][32] = {};
    // The two seeds differ in one byte, so a key equal to the one made from seeds[0] shows that
    // the first seed was taken and not the second.
    seeds[1][0] = 1;
    SigningKey a, b;
    EXPECT_EQ(credentials_generate_key(seeds, 2, a), CredentialsResult::Ok);
    EXPECT_EQ(credentials_key_from_seed(ByteSpan(seeds[0], 32), b), CredentialsResult::Ok);
    EXPECT_EQ(hex(a.public_point, 65), hex(b.public_point, 65));
    EXPECT_EQ(credentials_generate_key(seeds, 0, a), CredentialsResult::KeyGenerationFailed);
}

TEST(Credentials, ConfigTable) {
    // The two keys belong to the two certificates below, which lets a row pair a chain with the
    // wrong key without damaging any bytes.
    const SigningKey leaf_key = key_of_scalar(kLeafScalar);
    const SigningKey ca_key = key_of_scalar(kCaScalar);
    const auto leaf = unhex(kLeafCert), ca = unhex(kCaCert);
    const std::vector<uint8_t> r32(32, 1), r31(31, 1), id = {'t'};
    // The arrays hold views into the vectors above, which have to stay alive until the loop is
    // done. The first entry is taken as the leaf, so ca_first with the leaf's key is a mismatch
    // even though the right certificate is present.
    const ByteSpan both[] = {span(leaf), span(ca)};
    const ByteSpan ca_first[] = {span(ca), span(leaf)};
    const ByteSpan with_empty[] = {span(leaf), ByteSpan()};
    // Thirty-two bytes are not empty, yet too few for a raw 65-byte point or for the identifiers
    // followed by a key, so the failure is a missing key.
    const ByteSpan junk[] = {span(r32)};
    // An ALPN name is sent with a one-byte length, so 255 is the longest possible and 256 the
    // first to be refused.
    const std::string long_alpn(256, 'a');

    struct Case {
        const char* name;
        SigningKey key;
        const ByteSpan* chain;
        size_t count;
        bool raw;
        ByteSpan alpn, psk_identity, psk_key, random;
        CredentialsResult result;
    } cases[] = {
        {"leaf and CA", leaf_key, both, 2, false, {}, {}, {}, span(r32), CredentialsResult::Ok},
        {"raw public key", ca_key, nullptr, 0, true, {}, {}, {}, span(r32), CredentialsResult::Ok},
        {"empty chain",
         leaf_key,
         nullptr,
         0,
         false,
         {},
         {},
         {},
         span(r32),
         CredentialsResult::ChainEmpty},
        {"empty certificate",
         leaf_key,
         with_empty,
         2,
         false,
         {},
         {},
         {},
         span(r32),
         CredentialsResult::CertificateEmpty},
        {"no key in the leaf",
         leaf_key,
         junk,
         1,
         false,
         {},
         {},
         {},
         span(r32),
         CredentialsResult::LeafKeyMissing},
        {"leaf of another key",
         ca_key,
         both,
         2,
         false,
         {},
         {},
         {},
         span(r32),
         CredentialsResult::LeafKeyMismatch},
        {"CA sent first",
         leaf_key,
         ca_first,
         2,
         false,
         {},
         {},
         {},
         span(r32),
         CredentialsResult::LeafKeyMismatch},
        {"ALPN too long",
         leaf_key,
         both,
         2,
         false,
         span(long_alpn),
         {},
         {},
         span(r32),
         CredentialsResult::AlpnInvalid},
        {"PSK key short",
         leaf_key,
         both,
         2,
         false,
         {},
         span(id),
         span(r31),
         span(r32),
         CredentialsResult::PskInvalid},
        {"random short",
         leaf_key,
         both,
         2,
         false,
         {},
         {},
         {},
         span(r31),
         CredentialsResult::RandomLength},
    };
    for (const Case& c : cases) {
        ServerTlsConfigInput in;
        in.key = c.key;
        in.chain = c.chain;
        in.chain_count = c.count;
        in.raw_public_key = c.raw;
        in.alpn = c.alpn;
        // The flag follows the key, so the row with the 31-byte key is the one that turns the PSK
        // on.
        in.has_psk = !c.psk_key.empty();
        in.psk = {c.psk_identity, c.psk_key};
        in.random = c.random;
        // The ephemeral seed has its full length in each row, so a RandomLength result can come
        // just from the random.
        in.ephemeral_seed = span(r32);
        ServerTlsConfig cfg;
        // Comparing names makes a failure readable, and the std::string on one side makes it a
        // comparison of contents and not of pointers.
        EXPECT_EQ(credentials_result_name(server_tls_config_build(in, cfg)),
                  std::string(credentials_result_name(c.result)))
            << c.name;
        if (c.result != CredentialsResult::Ok) {
            // A refused configuration must not leave a half-built Certificate message behind.
            EXPECT_EQ(cfg.certificate_message.len, 0u) << c.name;
        } else {
            // The Certificate message carries the chain in order; ALPN "h3" by default.
            HandshakeMessage m;
            ASSERT_TRUE(handshake_message_next(cfg.certificate_message.span(), &m));
            EXPECT_EQ(m.type, uint8_t(HandshakeType::Certificate)) << c.name;
            ByteSpan first;
            ASSERT_EQ(certificate_read(m.body, &first), Error::Ok);
            // With a raw public key the first entry is the 65-byte point itself in place of a
            // certificate.
            EXPECT_TRUE(span_eq(first, c.raw ? ByteSpan(c.key.public_point, 65) : c.chain[0]));
            EXPECT_TRUE(span_eq(cfg.alpn.span(), "h3"));
        }
        // Runs after failed builds too, so freeing has to accept a configuration that was never
        // completed.
        server_tls_config_free(cfg);
    }
}
