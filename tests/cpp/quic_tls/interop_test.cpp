// The handshakes against an independent TLS 1.3 stack: aioquic's TLS
// context (aioquic 1.9, driven in memory from Python as a black box, once)
// spoke with these engines in both roles, with the same fixed inputs as the
// harness here; the bytes it sent are replayed below. Because the engines are
// deterministic, the bytes they produce now must be the very bytes aioquic
// accepted (checked by digest or in full).
//   - Server: aioquic's client offered ALPN "h2" then "h3", key shares for
//     several groups, cipher suites 0x1302, 0x1301, 0x1303, verified the
//     chain (leaf and test CA) and the CertificateVerify, and sent its Finished.
//   - Client: aioquic's server (leaf certificate and key of test_certs.h)
//     answered the velk ClientHello and accepted the velk client Finished.
#include "common/crypto.h"
#include "tests/cpp/quic_tls/handshake_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;
using namespace velk_test;

namespace {

const char* kAqClientHello = "0100057e03039312763a6b419dce6738c9f9d66552d0d54c731770940b129160ed394"
                             "ca3a92300000613021301130301"
                             "00054f003304ea04e811ec04c0ba4302dc243d3b23c8c5c6bec2ecc4b3c99f6768229"
                             "8c095e2938b0b6a72db200009f2"
                             "86382a942f0a9e18604cc4415bebfb634085c5606c7cedc9bbfa2ba280f87706a3353"
                             "35522f40bb3895a5eac98b2ed05"
                             "9ace3c4af2b585cb9267c933cce5f0a1e580798e6c722e649b9be363c56a86a48846b"
                             "30acd35c3be09a7b4390c490e30"
                             "5be441b8508ba0f9daae47972b1fe06295132d619b04a8b95ce6a13197c27ddf8737f"
                             "6583a986cbeb88ab72f46a9f18c"
                             "06a55137316b6967066c6ae2730784280a6645ee9c4664f08f40722ef8397b6ea8a99"
                             "d0aaefe6a755bd9826751acec69"
                             "80ad9668e653c2f5c873dd96af5a5033f899493d0baf1d3cc73b18c76991aa78cabb0"
                             "0060faa5c2eedcc8cf1bb4f1f33"
                             "9e92a2802b000e940aa554ec10a8dab0fdd30202f62ba7c07031d185c2e915f5f0bf2"
                             "21968ae608a12345d49c164414a"
                             "9fc25178305c22ddbc4f0cbca1df8cc3f7a1bba0aa3c7cd556576607a886a007778e8"
                             "0c19b11f7747f1b545747416160"
                             "0890aa5d7b26cdbf315958f3b796285493189e35b15869b8afaa3017799bc6f56162b"
                             "ab74b47831013d110a1d945e9b3"
                             "a53793a86fc1cbae4742516164cde3bb7ed454c87b011158c0767aab0057159cbc6d7"
                             "38c924b6b66908570f6fb444741"
                             "af50907500cbc20f5784ff6870a55652e0b84ff15c14c21698899a2bcd8915b60b237"
                             "c97c505a8ab88969ab6a029f250"
                             "6db4e52fc265cd43fc2d647c492f810921b89f99e9a9684b2a5950ab9338bbd4d06e8"
                             "9584cd29b12c83541e2d43fabcc"
                             "0003d29fc6acb8c4249b76140ff94a5547565ac5431e30c12017c8cc47c69b9e98cbf"
                             "786b452bb65c895b3f393af3ba7"
                             "a5fb3096cc40b0af20492281c39b2cb386fc4c6de992ca80c8dc5a9b84d802a7f2b35"
                             "d066e2fb2201686969358392f14"
                             "a3ac71652ff6376104588003bc21462a3898b0edb89fb4eb9257a8b131b5c5a845255"
                             "69c47e0a1326a6a5f35f579ae7b"
                             "150fc6383d64408daa1f254167f20882a5b724ec080edd5456ae99159f142d0a97854"
                             "3d3bc73e525adebc97601724975"
                             "a4ce5942960061b8f03429688c62b7074957078eb1c17739c1dbd2b6305a490dd4c7d"
                             "9590a209117e317bfd449602e79"
                             "9557c33f5b5abc1691a73f9232b710c7d70504aa139781173aad3360878925092a5da"
                             "2b4bd2f52c23bb70c6c852a1f60"
                             "06637a25ff1b1604c4027e44305ed60f93c35775d54e4df9c38edc3f40b78034a35ad"
                             "6592c994422fad37dce0a6d3b6a"
                             "3b63b94fef001108e09483e6ad0f818607b5901a198b14fa36bec8514ed29d26f6b84"
                             "8396c0d2a3b80534035f44a8d75"
                             "4a7e455383c73c4c67563640b9808271e1d85dca9547d65456c3d5547a0b3debf09c8"
                             "32ccb4db3746bbcb950d4790048"
                             "34478b18a52432d534bfd3e281f6621363e50a8692444d25249907397988c27672276"
                             "e51648ecb582a4b203bec4ea306"
                             "1f73c3b527a9b81bf596c7cab643409ab5f17a6a858dd4c402cbb42293e4770c799f9"
                             "6856d1a32b15e960985d02485ba"
                             "60d8e1a4a3e63b447642082caa6111b00bd45c41f17d02075b35b0231c1aa7016866a"
                             "427b69794b5e0f8681c7b5e6631"
                             "00948126ce81006da881f2fa021d9386ed39e920f4eb1ad8bcdae2b4eab4946e77260"
                             "f24879cd8cf474c5fa223b7ed8a"
                             "9ccd817883c2fb89a820f4a40116be5a07f7727fa0c8f3366cf920113a001d0020cc5"
                             "253bae3846906d23d6b7a1f7caa"
                             "df38c74b773161e71282b565ddbbd9b04c002b0003020304000d00140012040308040"
                             "401050308050501020108070808"
                             "000a000c000a11ec001d00170018001e0000000e000c0000096c6f63616c686f73740"
                             "010000800060268320268330039"
                             "00100404800100000f08c1c1c1c1c1c1c1c1";

const char* kAqClientFinished =
    "14000020dc6883d6279a2323e8572d409fb3558f614ab32cf5ab1e0a0fdf01f1819d91a3";

const char* kVelkServerFlightSha =
    "a416494b02b8547c3092920aef92be6b62c07a18a6b4aa33a4087fdd4a96bd13";

const char* kAqServerHello =
    "02000056030362350725ba6e10029c99fd93a256c3991837bc883b8445a7140df4eebb9baa6100130100002e002b00"
    "02"
    "030400330024001d0020a15b1a4b401db9e6243c744cda516b91ed1a5dd299fe8e560de56e9514a7a753";

const char* kAqServerFlight = "080000260024001000050003026833003900170008c1c1c1c1c1c1c1c10404801000"
                              "000f055e5e5e5e5e0b0002760000"
                              "0272000135308201313081d8a003020102020102300a06082a8648ce3d0403023017"
                              "3115301306035504030c0c76656c"
                              "6b2074657374206361301e170d3235303130313030303030305a170d333530313031"
                              "3030303030305a30143112301006"
                              "035504030c096c6f63616c686f73743059301306072a8648ce3d020106082a8648ce"
                              "3d0301070342000460fed4ba255a"
                              "9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99"
                              "a41ae9e95628bc64f2f1b20c2d7e"
                              "9f5177a3c294d4462299a318301630140603551d11040d300b82096c6f63616c686f"
                              "7374300a06082a8648ce3d040302"
                              "034800304502210091bbb7d05855958e49bcd23da1634f1e30db72fdebb9ad4aeedc"
                              "9c0f96db2bf2022065f3a0fd6b4e"
                              "5d13a7b1cb49a99436077b964f31c47d51e189bb8e3c639106100000000133308201"
                              "2f3081d6a003020102020101300a"
                              "06082a8648ce3d04030230173115301306035504030c0c76656c6b20746573742063"
                              "61301e170d323530313031303030"
                              "3030305a170d3335303130313030303030305a30173115301306035504030c0c7665"
                              "6c6b207465737420636130593013"
                              "06072a8648ce3d020106082a8648ce3d03010703420004cdaa1ed2662e6b30009581"
                              "4972dcfcbd63c3938c8c5ab15ad7"
                              "31424b8a2615b7b830f6b4c9ba32dfc2f9bd922b8a3217d0f5e9ae8cbf41afd78c54"
                              "62217d3a54a3133011300f060355"
                              "1d130101ff040530030101ff300a06082a8648ce3d04030203480030450220767a13"
                              "b4a865efc30593fc54c5a7a59c51"
                              "c5ca4762d8102a25336bb778d888610221008097c352ee163e2bb14f2616cb0bea1d"
                              "e874f6a5633f765f11bcdde13341"
                              "36f200000f00004c040300483046022100df1c9396591d0ba49b5b2ddc9327a2b165"
                              "539d388eaa571f7aceadab43a79f"
                              "a002210083740604d5c8e41e5a73af8be26e77bd7fbb649ab219b38c1503da8f4e04"
                              "3f8c140000201c770f3d9fdd2ca5"
                              "e9508d035a42c208d03f176b085d831e986e29849d772b6a";

const char* kVelkClientFinished =
    "1400002066de55abfc9487a1e5855a121b20d7aa80129115f6c3e0d2616eef8493710b39";

const char* kVelkClientHelloSha =
    "aa793312de43fab93502c8b716fb453bdb0f61cc4d83d294aba69d4bd821d7d6";

ClientSetup leaf_pinned_client() {
    ClientSetup c;
    c.pinned = unhex(kLeafCert);
    return c;
}

std::string sha256_hex(const std::vector<uint8_t>& b) {
    uint8_t d[32];
    EXPECT_EQ(sha256(span(b), d), Error::Ok);
    return hex(d, 32);
}

} // namespace

TEST(Interop, AioquicClientAgainstVelkServer) {
    for (Feed feed : {Feed::Whole, Feed::ByteAtATime}) {
        ServerSetup ss;
        ss.chain = {unhex(kLeafCert), unhex(kCaCert)};
        Pair p;
        start(p, ss, ClientSetup());
        ASSERT_EQ(p.server_init, Error::Ok);
        EXPECT_EQ(feed_bytes(p.server, server_handshake_receive, TlsLevel::Initial,
                             unhex(kAqClientHello), feed),
                  Error::Ok);
        // "h2" came first; the configured "h3" is chosen.
        EXPECT_TRUE(span_eq(server_handshake_alpn(p.server), "h3"));
        auto flight = take(p.server.io, TlsLevel::Initial);
        auto handshake = take(p.server.io, TlsLevel::Handshake);
        EXPECT_EQ(message_types(handshake), (std::vector<int>{8, 11, 15, 20}));
        flight.insert(flight.end(), handshake.begin(), handshake.end());
        EXPECT_EQ(sha256_hex(flight), kVelkServerFlightSha) << feed_name(feed);
        EXPECT_EQ(feed_bytes(p.server, server_handshake_receive, TlsLevel::Handshake,
                             unhex(kAqClientFinished), feed),
                  Error::Ok);
        EXPECT_EQ(p.server.state, ServerHandshakeState::Confirmed) << feed_name(feed);
        EXPECT_TRUE(span_eq(p.server.peer_parameters.initial_source_connection_id.span(),
                            span(kClientCid)));
    }
}

TEST(Interop, VelkClientAgainstAioquicServer) {
    for (Feed feed : {Feed::Whole, Feed::ByteAtATime}) {
        ServerSetup ss;
        ss.chain = {unhex(kLeafCert)};
        Pair p;
        start(p, ss, leaf_pinned_client());
        ASSERT_EQ(p.client_init, Error::Ok);
        EXPECT_EQ(sha256_hex(take(p.client.io, TlsLevel::Initial)), kVelkClientHelloSha);
        EXPECT_EQ(feed_bytes(p.client, client_handshake_receive, TlsLevel::Initial,
                             unhex(kAqServerHello), feed),
                  Error::Ok);
        EXPECT_EQ(feed_bytes(p.client, client_handshake_receive, TlsLevel::Handshake,
                             unhex(kAqServerFlight), feed),
                  Error::Ok);
        EXPECT_EQ(p.client.state, ClientHandshakeState::Connected) << feed_name(feed);
        EXPECT_EQ(hex(take(p.client.io, TlsLevel::Handshake)), kVelkClientFinished);
        EXPECT_EQ(p.client.peer_parameters.initial_max_data, 1u << 20);

        // The same flight with one byte of the server's signature changed
        // fails (the Finished would too, but the signature is checked first).
        auto tampered = unhex(kAqServerFlight);
        HandshakeMessage m;
        ByteSpan rest = span(tampered);
        size_t at = 0;
        while (handshake_message_next(rest, &m) && m.type != 15) {
            at += m.message.len;
            rest = rest.from(m.message.len);
        }
        tampered[at + m.message.len - 1] ^= 1;
        Pair q;
        start(q, ss, leaf_pinned_client());
        ASSERT_EQ(
            client_handshake_receive(q.client, TlsLevel::Initial, span(unhex(kAqServerHello))),
            Error::Ok);
        EXPECT_EQ(client_handshake_receive(q.client, TlsLevel::Handshake, span(tampered)),
                  Error::ProtocolViolation);
        EXPECT_EQ(q.client.next_message, 15);
    }
}
