// The TLS 1.3 key schedule against RFC 8448 §3 (simple 1-RTT handshake) and
// §4 (resumed handshake binder), and the QUIC labels against RFC 9001
// Appendix A.
#include "quic/protection.h"
#include "quic_tls/key_schedule.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace velk;
using velk_test::hex;
using velk_test::norm;
using velk_test::span;
using velk_test::unhex;

namespace {

// Turns hex into bytes and reports any length but 32. It uses EXPECT because a gtest ASSERT cannot
// return from a function that has a result, so a mistyped constant is reported while the caller
// carries on.
std::vector<uint8_t> h32(const char* s) {
    auto v = unhex(s);
    EXPECT_EQ(v.size(), 32u);
    return v;
}

} // namespace

TEST(QuicLabels, Rfc9001AppendixA) {
    // HkdfLabel encodings printed in A.1: expand_label must equal expand with
    // exactly these info bytes.
    struct Label {
        const char* label;
        size_t len;
        // For "client in", 0020 is the output length 32, 0f is 15 (the six bytes of the "tls13 "
        // prefix plus nine of the label), and the closing 00 is the length of an empty context.
        const char* info;
    } labels[] = {
        {"client in", 32, "00200f746c73313320636c69656e7420696e00"},
        {"server in", 32, "00200f746c7331332073657276657220696e00"},
        {"quic key", 16, "00100e746c7331332071756963206b657900"},
        {"quic iv", 12, "000c0d746c733133207175696320697600"},
        {"quic hp", 16, "00100d746c733133207175696320687000"},
    };
    auto secret = h32("c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
    for (const Label& l : labels) {
        // The longest len in the table is 32. Shorter outputs fill only the start of the arrays,
        // so the comparison below stops at l.len.
        uint8_t a[32], b[32];
        ASSERT_EQ(hkdf_expand_label(span(secret), l.label, ByteSpan(), a, l.len), Error::Ok);
        ASSERT_EQ(hkdf_expand(span(secret), span(unhex(l.info)), b, l.len), Error::Ok);
        EXPECT_EQ(hex(a, l.len), hex(b, l.len)) << l.label;
    }

    // A.5: the labels are independent of the AEAD, so the ChaCha20 example's
    // derivations (32-byte key and hp) check "quic key", "quic iv", "quic hp"
    // and "quic ku" with another secret.
    auto s = h32("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
    uint8_t out[32];
    ASSERT_EQ(hkdf_expand_label(span(s), "quic key", ByteSpan(), out, 32), Error::Ok);
    EXPECT_EQ(hex(out, 32), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
    ASSERT_EQ(hkdf_expand_label(span(s), "quic iv", ByteSpan(), out, 12), Error::Ok);
    EXPECT_EQ(hex(out, 12), "e0459b3474bdd0e44a41c144");
    ASSERT_EQ(hkdf_expand_label(span(s), "quic hp", ByteSpan(), out, 32), Error::Ok);
    EXPECT_EQ(hex(out, 32), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
    // The caller passes no label here, so this result is what covers "quic ku". The output is the
    // secret that follows s after one key update.
    ASSERT_EQ(next_generation_secret(s.data(), out), Error::Ok);
    EXPECT_EQ(hex(out, 32), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
}

// RFC 8448 §3: the secrets of the simple 1-RTT handshake from its X25519 keys
// and the transcript hashes printed there.
TEST(KeySchedule, Rfc8448Simple1Rtt) {
    auto client_priv = h32("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005");
    auto server_priv = h32("b1580eeadf6dd589b8ef4f2d5652578cc810e9980191ec8d058308cea216a21e");
    uint8_t client_pub[32], server_pub[32], shared[32], shared2[32];
    X25519Key client_key, server_key;
    ASSERT_EQ(ephemeral_key(client_priv.data(), client_key, client_pub), Error::Ok);
    ASSERT_EQ(ephemeral_key(server_priv.data(), server_key, server_pub), Error::Ok);
    EXPECT_EQ(hex(client_pub, 32),
              "99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c");
    EXPECT_EQ(hex(server_pub, 32),
              "c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f");
    // Each side combines its own private key with the other's public key, so both ephemeral_key
    // calls must come first. The two results have to match, or the sides would derive different
    // secrets from here on.
    ASSERT_EQ(ephemeral_shared(server_key, client_pub, shared), Error::Ok);
    ASSERT_EQ(ephemeral_shared(client_key, server_pub, shared2), Error::Ok);
    EXPECT_EQ(hex(shared, 32), "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
    EXPECT_EQ(hex(shared2, 32), hex(shared, 32));

    KeySchedule ks;
    // An empty span means no PSK. The calls on ks must run early, handshake, master, because each
    // stage starts from the secret that the stage before it left in ks.
    ASSERT_EQ(ks_early(ks, ByteSpan()), Error::Ok);
    EXPECT_EQ(hex(ks.early_secret, 32),
              "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
    uint8_t computed[32];
    // early_secret_of computes the same value without a KeySchedule, so the two paths are held to
    // one result.
    ASSERT_EQ(early_secret_of(ByteSpan(), computed), Error::Ok);
    EXPECT_EQ(hex(computed, 32), hex(ks.early_secret, 32));

    auto hello_hash = h32("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
    ASSERT_EQ(ks_handshake(ks, shared, hello_hash.data()), Error::Ok);
    EXPECT_EQ(hex(ks.handshake_secret, 32),
              "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
    EXPECT_EQ(hex(ks.client_handshake_traffic_secret, 32),
              "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
    EXPECT_EQ(hex(ks.server_handshake_traffic_secret, 32),
              "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");

    // Server Finished over ClientHello..CertificateVerify.
    auto cv_hash = h32("edb7725fa7a3473b031ec8ef65a2485493900138a2b91291407d7951a06110ed");
    uint8_t fk[32], vd[32];
    // The Finished key comes from the sender's handshake traffic secret, here the server's.
    // finished_verify_data takes that same traffic secret, not fk, and derives the key itself.
    ASSERT_EQ(finished_key(ks.server_handshake_traffic_secret, fk), Error::Ok);
    EXPECT_EQ(hex(fk, 32), "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8");
    ASSERT_EQ(finished_verify_data(ks.server_handshake_traffic_secret, cv_hash.data(), vd),
              Error::Ok);
    EXPECT_EQ(hex(vd, 32), "9b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718");

    auto sfin_hash = h32("9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13");
    // This hash is used twice: here for the application traffic secrets, and below for the
    // client's Finished, because both cover the transcript through the server's Finished.
    ASSERT_EQ(ks_master(ks, sfin_hash.data()), Error::Ok);
    EXPECT_EQ(hex(ks.master_secret, 32),
              "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919");
    EXPECT_EQ(hex(ks.client_application_traffic_secret, 32),
              "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
    EXPECT_EQ(hex(ks.server_application_traffic_secret, 32),
              "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");

    // Client Finished over ClientHello..server Finished.
    ASSERT_EQ(finished_key(ks.client_handshake_traffic_secret, fk), Error::Ok);
    EXPECT_EQ(hex(fk, 32), "b80ad01015fb2f0bd65ff7d4da5d6bf83f84821d1f87fdc7d3c75b5a7b42d9c4");
    // The client's handshake traffic secret is still needed after ks_master has run, so moving to
    // the master stage must not wipe it.
    ASSERT_EQ(finished_verify_data(ks.client_handshake_traffic_secret, sfin_hash.data(), vd),
              Error::Ok);
    EXPECT_EQ(hex(vd, 32), "a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61");

    // The resumption master secret uses the "res master" label over the
    // transcript through the client Finished.
    EXPECT_FALSE(ks.resumption_present);
    // This value is a plain counting pattern, so there is no printed result to compare with. The
    // expected secret is worked out below with hkdf_expand_label from the master secret.
    auto cfin_hash = h32("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ASSERT_EQ(ks_resumption(ks, cfin_hash.data()), Error::Ok);
    EXPECT_TRUE(ks.resumption_present);
    uint8_t rms[32];
    ASSERT_EQ(
        hkdf_expand_label(ByteSpan(ks.master_secret, 32), "res master", span(cfin_hash), rms, 32),
        Error::Ok);
    EXPECT_EQ(hex(ks.resumption_master_secret, 32), hex(rms, 32));

    // The ticket PSK from the published resumption master secret and the
    // ticket nonce 0x0000.
    auto published_rms = h32("7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c");
    uint8_t psk[32];
    auto nonce = unhex("0000");
    ASSERT_EQ(resumption_psk(published_rms.data(), span(nonce), psk), Error::Ok);
    EXPECT_EQ(hex(psk, 32), "4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3");
    // The nonce is the context of the HkdfLabel, whose length is a single byte. 255 bytes is
    // therefore the most that fits, and 256 has to be refused.
    std::vector<uint8_t> long_nonce(256);
    EXPECT_EQ(resumption_psk(ks.resumption_master_secret, span(long_nonce), psk),
              Error::CryptoError);

    // Clearing must zero the secrets and also drop the flag, or a caller could take a zeroed
    // resumption secret for a real one.
    key_schedule_clear(ks);
    EXPECT_EQ(hex(ks.master_secret, 32), std::string(64, '0'));
    EXPECT_FALSE(ks.resumption_present);
}

// RFC 8448 §4: the early secret of the resumption PSK and the ClientHello
// binder.
TEST(KeySchedule, Rfc8448ResumptionBinder) {
    // This is the PSK that the previous test derives from the ticket nonce, so the two tests
    // together follow one ticket from issue to use.
    auto psk = h32("4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3");
    KeySchedule ks;
    ASSERT_EQ(ks_early(ks, span(psk)), Error::Ok);
    EXPECT_EQ(hex(ks.early_secret, 32),
              "9b2188e9b2fc6d64d71dc329900e20bb41915000f678aa839cbb797cb7d8332c");
    uint8_t es[32];
    ASSERT_EQ(early_secret_of(span(psk), es), Error::Ok);
    EXPECT_EQ(hex(es, 32), hex(ks.early_secret, 32));

    // This is the hash of the ClientHello cut off before its binders, since a binder cannot cover
    // itself.
    auto truncated = h32("63224b2e4573f2d3454ca84b9d009a04f6be9e05711a8396473aefa01e924a14");
    uint8_t binder[32];
    // The binder needs only the early secret and this hash, so it can be made before any key
    // exchange has taken place.
    ASSERT_EQ(psk_binder(ks.early_secret, truncated.data(), binder), Error::Ok);
    EXPECT_EQ(hex(binder, 32), "3add4fb2d8fdf822a0ca3cf7678ef5e88dae990141c5924d57bb6fa31b9e5f9d");
}

TEST(Transcript, SnapshotsAreHashesOfPrefixes) {
    TranscriptHash t;
    ASSERT_EQ(transcript_init(t), Error::Ok);
    std::vector<uint8_t> all;
    uint8_t snap[32], expect[32];
    // A snapshot taken before any message must equal the hash of no bytes.
    ASSERT_EQ(transcript_hash(t, snap), Error::Ok);
    ASSERT_EQ(sha256(ByteSpan(), expect), Error::Ok);
    EXPECT_EQ(hex(snap, 32), hex(expect, 32));
    // Each string is a whole framed message: the first has type 01, length 000004 and four body
    // bytes. The prefix that is hashed grows from 8 to 14, 18 and 25 bytes.
    const char* msgs[] = {"0100000401020304", "020000020a0b", "08000000", "14000003ffeedd"};
    for (const char* m : msgs) {
        auto bytes = unhex(m);
        ASSERT_EQ(transcript_add(t, span(bytes)), Error::Ok);
        all.insert(all.end(), bytes.begin(), bytes.end());
        // Taking a snapshot must not finish the running hash, because the next turn of the loop
        // adds more bytes to the same t.
        ASSERT_EQ(transcript_hash(t, snap), Error::Ok);
        ASSERT_EQ(sha256(span(all), expect), Error::Ok);
        EXPECT_EQ(hex(snap, 32), hex(expect, 32));
    }
}
