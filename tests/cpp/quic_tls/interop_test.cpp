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
//   - Resumption, both roles: a ticket issued by one side was presented by
//     the other with 0-RTT asked for; PSK and 0-RTT were accepted, the
//     flight was EncryptedExtensions and Finished only, and the 0-RTT,
//     Handshake and 1-RTT secrets of both stacks agreed.
// interop/capture.py made the recording (and checked the secrets).
#include "crypto/crypto.h"
#include "tests/cpp/quic_tls/handshake_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;
using namespace velk_test;

namespace {

// Fed to the server at the Initial level in two tests: the full handshake, and the first half of
// the velk ticket test, whose ticket has to come from this same connection.
const char* kAqClientHello = "0100057e0303bb093fdf261ab024149a157df19165f62f2b63ff03e0520308d47228e"
                             "d75bcb600000613021301130301"
                             "00054f003304ea04e811ec04c0e7d80c066ccedb3a2d99ab0161257d46d6270fbc732"
                             "869ae7b788ae9128d91d801c68c"
                             "b27f626e1f4280f4fc40eb9b9eed9873da7789e43cbb451989a9f978d3683156892f9"
                             "243a2eff1a8b2f53952891dedab"
                             "9917f72d554459e554adf4262d3de7c4779cb10a0785b9110fe4868110e66de5cb4d4"
                             "dfc52b13aca8fe69b51e6c86e88"
                             "a8fa4ca965672f7d0231c85c6ee710b9b24136e54103de713b5e717b05a72f7a252a3"
                             "a7b79239bc3b1f13ae0412848f4"
                             "c06fec8cf70966510472ca8c9e777cc56d593359ab516151bcf158348b38a96cc7504"
                             "1b55dca6aaf46f29d93078028d3"
                             "b561b778f724445e98a1a823cf065b223150431aab1e25b923d94c79a8c6c98781874"
                             "a6548ab218e25023f560534a5b8"
                             "4b17e9538a5a31b30a6cdff16caf395b420906d38555b7b19d79d8a164e4a7a44a48f"
                             "65c40d12c0562d0c78a47724bf0"
                             "248ed089237333005d5f4279ca7e89501d81487743808dd36664b66ada994f5a7b670"
                             "e6395d2a2147a040cd2a8288f38"
                             "8d2a2b2a1cfcb4fd2002b0ccb2b578513e544a6eb61e4a99386987a792d0a1aa26b25"
                             "1a67bc21b0e6f603706e0310944"
                             "a88dc18b4edb29bb70a916cc2386180aef50ae53b29564d49d6dd88064163285f77a2"
                             "fd89ee1e3870ce00ebb3443a315"
                             "462a769e22e96c20055b43f242e0f57c10532372695347b45f50eb129b118b8bcb59b"
                             "9a110024087655b4aa7dac8e923"
                             "ca641c43b9ca7b859c4b2296b5ff471f17d787b3f816f99b3a8741bc4209cf75c58ef"
                             "cb91640695673f97850339b11a3"
                             "7064f186b6784fc91196c6a0432ed292a996bc51e13ca18c3edf241efce4624dd1843"
                             "f60510f168cf6329223345a70b2"
                             "953dc97feaa6b94a8a300637a52dca6436913957e57821d87efd73ce3d4b0fd07ab69"
                             "1a57312128da099bc0be96418a0"
                             "02366a69f6bc1072abcee0fc891e89a0c68627584519a8077180753c498a777e78474"
                             "416177cd41015c360d26a2464fb"
                             "4ea5b7cd055280dfb99d1026caf3629ccd1b557b53949c324045fac8c3a08f58462d3"
                             "cebb238e627833ca632d7974d47"
                             "3950b792c26580b4d767e1a8933a40c108f2542ce327f06a2a979c276bd17c999c9c2"
                             "aabcc816cb284776d768b5e0690"
                             "3cf5fa5b49898de5c6851c4a36f740ba55f4aad282153e28094df4c41d32739e90857"
                             "4c3bfa9329ff30b69f3a874517a"
                             "af3329565916a5085469b7759fe076b841279fc2f85c887215e167b8b6a70ddcc179d"
                             "99c5a126b0c001ca3b66587c10a"
                             "6e74da16f0e779c5009dc0e47f2abc887c9282f91a751f189de7dc46b2e382f4e5719"
                             "0085dcdebb4e7a05c01fb4ef7eb"
                             "c593372b76f30585a1503139958a4440ea4c2384450e04f4a960e23940448ed661c40"
                             "b531ed516ac14567092fc3fc679"
                             "5716a975234a9c93f29131b2766b626a58b5b4de17b5ded67e4f126027b4c313d3b97"
                             "6b083f3e0c2389113f652b6462c"
                             "4d6a91ce73eb31fe4617828a0d339735b8899cb79841a26711454cc1f897b8a533a84"
                             "bcc5ceb789a07099307109a3c2a"
                             "c1bc3accd8609652616eaf728da01099b3db8a10430cbb0a925b415db36a63b0f5788"
                             "8da6595e797b8b01cb91530d6a1"
                             "0cb3f8ba9f4a011d63c2e1b505283981635f38f1997f0323dbb77938c2f50be651ccb"
                             "cd204fc74ab5bc93e360acba686"
                             "71bf9f45144792ee471ba56cac0c86e11cf8005fd5bcbabe151bb7df2a001d00204d1"
                             "21c9f6bc7461631009a68bea403"
                             "c6f2d021a87ffa5f4d8f19fc6a4946630c002b0003020304000d00140012040308040"
                             "401050308050501020108070808"
                             "000a000c000a11ec001d00170018001e0000000e000c0000096c6f63616c686f73740"
                             "010000800060268320268330039"
                             "00100404800100000f08c1c1c1c1c1c1c1c1";

// A Finished is a MAC over the handshake so far, so the server accepts this one only if it
// reproduced its own recorded flight exactly. It belongs to kAqClientHello and fits no other
// hello.
const char* kAqClientFinished =
    "140000202854ab176f69aa0e76f0e3f1eadb97a7160ecad2628952965496045070328120";

// SHA-256 over the server's Initial output followed by its Handshake output, in that order and
// with nothing between them.
const char* kVelkServerFlightSha =
    "81c4aa1673a825263fcc85a38f01bc3e858a90025173cf0b653a9a74e13d24d7";

// Goes in at the Initial level, and kAqServerFlight follows at the Handshake level. The two come
// from one connection and cannot be mixed with the "1" pair below, because the signature and the
// Finished cover the whole exchange.
const char* kAqServerHello =
    "0200005603034e058ffcab6761aa9e9ee4a08482b5b2fd4bed571c99172a9538e676aa12cafd00130100002e002b00"
    "02"
    "030400330024001d0020ab58e98784e868d094d0abb2273396ddc3e123757cf032ada5f23dd023b1a443";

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
                              "36f200000f00004c040300483046022100fe2fa87bfeaa04f6b384e57f6d528084db"
                              "bf033753e8c006619c9384e4e708"
                              "c2022100d3087bddd012a2ed782cd9074d2cff8e05d9eb1276a05e0468297741dd1b"
                              "38a814000020648a2c99b61adbc0"
                              "e0b4b1fc512b89597fbfc6f102b363cc57cf1514f92b5be9";

// Short enough to compare in full, so a mismatch shows the differing bytes and not just two
// digests.
const char* kVelkClientFinished =
    "1400002050f9e54e4ee0abc7b067a327abbd8d3f0a147a491c9b58a0e7aa63a611b388bb";

// Digest of the hello that leaf_pinned_client() leads to. Anything that alters that hello, such as
// a new extension or another order, changes this value, and the recorded server replies then no
// longer fit either.
const char* kVelkClientHelloSha =
    "aa793312de43fab93502c8b716fb453bdb0f61cc4d83d294aba69d4bd821d7d6";

// Offers the ticket of kVelkTicket. Its binder is a MAC keyed from the ticket's PSK, so the server
// can select the PSK only if it derived the same one on the earlier connection.
const char* kAqResumeHello =
    "010005c103037388a134beb86458cd2f8281197e91969a519690fe3db679a9478bc497387199000006130213011303"
    "01"
    "000592003304ea04e811ec04c0655416c9a74271dc41b1d333fc2a4413f047c8dc4b80775c46e851cb08bff1507057"
    "bc"
    "2eb33b405e5a8bc49cc97d8b78b900c508ea78c156c0c8d0bca5eaa93172b5dbdabeeb299372459587a4ce6a6824c5"
    "09"
    "6feee45190d15f02250a4bb39c8f5616200127322533bcfcb07db58421d100e8b6c2cf21bd3ad271de048719fa09d1"
    "e2"
    "30c75a8c2d304de64318c5e45fcc228758d65a095509d3bb5c74043ccc309a35e55a7920232c0a8c14d605cbca7725"
    "a1"
    "70cf0858cc529286cc91be2509a4a3ac29457873f8369825b61fd086bffa9573d81cb1aa826cbcb2e994ac91496600"
    "80"
    "59a0cb1902998527f661823c9fca946593881a9071801f665e9235a9b8820ade93b3469034554425a35650a11339c1"
    "5a"
    "141ba87c39742d84b31b7ac41945d99c2be6c5dbd60af83a9820777a6fa092eb47846e40202fe749163b45b6429dbc"
    "e3"
    "b2c9e1b6440ba9630c5382f7bca45b5ca6396119e02dba5a26915b490520be668c4b6f0586e54041ea90248c3bc552"
    "46"
    "290b3a6c1e1343639a68011928091987e9119e522c8f9f8c311623b60d68531da5b8d43a35b5d5bd94e0178fd57a69"
    "8c"
    "ca76e15ec5243629540654aa6cfc122e2d158b1d1843000688ac288035fc9fef9899cc97329c5909ec224044525f8a"
    "74"
    "cc02f524e3a03103a77c9c824103538df7d4008778936f283ae8500f3f5ca754ea9f40ec2f278208a5bc7981c66d0e"
    "e5"
    "43484086140114c94ab067e742a2b7371e91836f0a7c0fb4be0e41c787850fbd353a3d4c2b159a145654853ea29a30"
    "35"
    "6f0e637fad252784e0534ee919b3158184b50002268a4399611a211bc5e3077de94a3d5c0b47388462ecab9feb59e2"
    "e5"
    "c0faf02a445496ee34bc033879618106bdfc60ccf4920cdc7b7ed084812736e53491026894b1062a9bdbcbeec4130b"
    "fa"
    "089693063df6b10ba519ba918048222ccc5ac7e9050256851ff99a4c36d65a0c624a9a37763d7a17869039f5050d94"
    "aa"
    "12c62bbd8071a7b5e8cd74e7bd6f363e6fc1acbb463ad41304203939573a1d24032ae95627f95b0d7397bd6d30b2ff"
    "a2"
    "3bb1578f25d7497050b6b63b7ce25037885085074c7b52b481d40693665b8ab04395428950c529a82c19c7d03ac419"
    "06"
    "676a3cb4fc428469241393724c03b71cce966c2bc52770ea7f13141946c16e179549730b90826277c8729e29432452"
    "a8"
    "c11e84a298e925d43cb8e288328f3a119e8c26b98748fa3023e1503130e6b99109ccc8040f028271a75c1ef8b42f29"
    "55"
    "6e4a8031b03b252f30bfdcc32332399c0bb46386aa2fb007ae55045cf2000f23d51dd8b529fd607f72a767dd780dc8"
    "79"
    "643dd77d33434ba37332b72c33c890a091cac3714b8827e9510097c9e9618cf6b75fb35413461b3c9c816acb013cec"
    "9c"
    "6c3bb044f17a2b7f9184cf55021ae368dc5a6536b8a9445cbc6c3960a1b5b499b46b3c18689ba90dfb4b63ee9b0020"
    "55"
    "19eff46b816116414a41a0e93dbd542c52538254bc69e305c94c93441105544fd1692c02011ef69c2dfc063a575074"
    "cc"
    "5ed0918df48c9fd24b655051a873173f12ec8537d18e5fe1052ee1a3c666bbc3d556012911ba5a9967a436f3411eb8"
    "e9"
    "75a0f55ecca9b74b0caa60203c835d9bbf54c2544339de10f4e04a97bd243bc8e625a8f091201ddfc4c885e817a0be"
    "07"
    "fe4bca2ea64d1d471b0dd7d9b0ab2cde5c97baf36b0d781d642a12171b001d00205f6b8df2140bef947d0d1aa351b5"
    "e4"
    "3d68a368f72d5317c98e90bf9824f0ea0b002b0003020304000d001400120403080404010503080505010201080708"
    "08"
    "000a000c000a11ec001d00170018001e002d000201010000000e000c0000096c6f63616c686f737400100005000302"
    "68"
    "33003900100404800100000f08c1c1c1c1c1c1c1c1002a0000002900380013000d76656c6b2d7469636b65742d3101"
    "02"
    "03040021203a4945cb46c15e7807beb037680e97c064fe5a7b2a5cb0346a3dcadbd0b78887";

// Answers the resumed server flight whose digest is next, and is valid only after that flight.
const char* kAqResumeFinished =
    "14000020aa24037c811c708138d58498b90fe7aded58d8765a6f3423f46695ffd4b23f93";

// Built like kVelkServerFlightSha, Initial bytes before Handshake bytes, but for the resumed
// connection.
const char* kVelkResumeFlightSha =
    "30aec8ac02a48dfce3833f20f78934b72c4e35c90091be3181e0fa23890d83dd";

// What server_handshake_send_ticket must queue for the ticket, lifetime, age_add and nonce set in
// AioquicClientResumesWithVelkTicket. Those values and this string have to change together.
const char* kVelkTicket =
    "0400002300000e10010203040100000d76656c6b2d7469636b65742d310008002a0004ffffffff";

// Opens a connection of its own, separate from kAqServerHello: a ticket's PSK derives from the
// secrets of the connection that issued it, so kAqTicket is of use only after this hello and
// kAqServerFlight1.
const char* kAqServerHello1 =
    "0200005603032dec52cdf08581c8b3a8b6265267eba572279412feb58b6c3a2c1bd5b10e738f00130100002e002b00"
    "02"
    "030400330024001d00205c57d2c052658d87f6f5bfef953471c03aa038f04a965ca0be6524e6b549a371";

const char* kAqServerFlight1 = "080000260024001000050003026833003900170008c1c1c1c1c1c1c1c1040480100"
                               "0000f055e5e5e5e5e0b00013e0000"
                               "013a000135308201313081d8a003020102020102300a06082a8648ce3d040302301"
                               "73115301306035504030c0c76656c"
                               "6b2074657374206361301e170d3235303130313030303030305a170d33353031303"
                               "13030303030305a30143112301006"
                               "035504030c096c6f63616c686f73743059301306072a8648ce3d020106082a8648c"
                               "e3d0301070342000460fed4ba255a"
                               "9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc9"
                               "9a41ae9e95628bc64f2f1b20c2d7e"
                               "9f5177a3c294d4462299a318301630140603551d11040d300b82096c6f63616c686"
                               "f7374300a06082a8648ce3d040302"
                               "034800304502210091bbb7d05855958e49bcd23da1634f1e30db72fdebb9ad4aeed"
                               "c9c0f96db2bf2022065f3a0fd6b4e"
                               "5d13a7b1cb49a99436077b964f31c47d51e189bb8e3c6391061000000f00004c040"
                               "300483046022100ef39d599838596"
                               "563fa54b596bfd7da368d6e86330f4899665943047b04b123d022100dc28ef1f32b"
                               "8860dfbe9114550f02f1f40ae10f9"
                               "f7451b4d0029a0da40c44aef14000020850275c3e0b3e4c26907de1446257194d0e"
                               "dc02905338df74fa0709b2c041b97";

const char* kAqTicket =
    "0400005500015180fd503f99000040d86d2db60728165818e8a1958754ebcfc55ad1aacd042dd0f7951e894a0cebff"
    "56"
    "3d1f3aeadc6156ed53fa6a9370cb3ccafbd2604ac6faf05cfed5d3d72db8a90008002a0004ffffffff";

// A hexadecimal number, parsed with base 16 below. It is recorded and not computed, because the
// age goes into the ClientHello and any other value would change the digest and the binder.
const char* kAqObfuscatedAge = "fd503f99";

// Reply to the resuming hello. It is only usable if the client built exactly the hello behind
// kVelkResumeClientHelloSha.
const char* kAqResumeServerHello = "0200005c030321b19d850f39a070df30b3b57d33fca7af1e4abcefb634b8296"
                                   "de8a32e23f88d001301000034002b0002"
                                   "030400330024001d002087935cf26ff986a2a6ae041cb56971ff078fd009385"
                                   "e40d57a4f34594928566e002900020000";

const char* kAqResumeServerFlight =
    "0800002a0028001000050003026833002a0000003900170008c1c1c1c1c1c1c1c10404801000000f055e5e5e5e5e14"
    "00"
    "0020dca4cbc2d405afe9701892e8d9819cc045e1fd4e0c6f8c968ec524942674b0b9";

// Expected from both feeding modes, since how the input is split must not affect the output.
const char* kVelkResumeClientFinished =
    "14000020ac8a8e42094c589e17a80ebe873f74acf857ea02bc2bb0ce87e2439a1f43dbac";

const char* kVelkResumeClientHelloSha =
    "8984d8a1741d4824b9d0fad1846c338f3d1152a601f887547a29c8d190025169";

// The setup for each connection here on which the velk client is the one driven. It trusts the
// recorded leaf certificate directly, so no CA is involved.
ClientSetup leaf_pinned_client() {
    ClientSetup c;
    c.pinned = unhex(kLeafCert);
    // The transport parameters the recorded exchange was made with (the
    // client then announced 16 bidirectional streams).
    c.params = unhex("040480010000050480040000060480040000070480040000080110090110");
    return c;
}

// The velk server of the recorded exchanges with an aioquic client: its
// chain, and the transport parameters it announced then (no
// max_idle_timeout).
ServerSetup recorded_server() {
    ServerSetup s;
    // The chain is sent in the Certificate message, so its contents and order are part of the
    // recorded flight digest.
    s.chain = {unhex(kLeafCert), unhex(kCaCert)};
    // Written out in full so that a later change of the default transport parameters does not
    // alter the recorded EncryptedExtensions.
    s.params = unhex("040480100000080108090108060480040000070480040000");
    return s;
}

std::string sha256_hex(const std::vector<uint8_t>& b) {
    uint8_t d[32];
    // EXPECT and not ASSERT: the fatal macros of GoogleTest return without a value and so do not
    // compile in a function that returns a string.
    EXPECT_EQ(sha256(span(b), d), Error::Ok);
    return hex(d, 32);
}

} // namespace

// Only the server of the pair is driven; the recorded bytes stand in for its client. Each step
// depends on the one before, as the client's Finished is checked against what the server sent
// earlier.
TEST(Interop, AioquicClientAgainstVelkServer) {
    // Both modes must give the same flight and end state, which also exercises messages that
    // arrive in pieces. A fresh pair is made for each, since a handshake cannot be rerun.
    for (Feed feed : {Feed::Whole, Feed::ByteAtATime}) {
        ServerSetup ss = recorded_server();
        Pair p;
        start(p, ss, ClientSetup());
        ASSERT_EQ(p.server_init, Error::Ok);
        EXPECT_EQ(feed_bytes(p.server, server_handshake_receive, TlsLevel::Initial,
                             unhex(kAqClientHello), feed),
                  Error::Ok);
        // "h2" came first; the configured "h3" is chosen.
        EXPECT_TRUE(span_eq(server_handshake_alpn(p.server), "h3"));
        // Taken level by level, because the ServerHello travels at the Initial level and the rest
        // of the flight under Handshake keys.
        auto flight = take(p.server.io, TlsLevel::Initial);
        auto handshake = take(p.server.io, TlsLevel::Handshake);
        // The TLS message types of a full handshake: 8 is EncryptedExtensions, 11 Certificate, 15
        // CertificateVerify and 20 Finished.
        EXPECT_EQ(message_types(handshake), (std::vector<int>{8, 11, 15, 20}));
        // Appended after the Initial bytes, the order in which kVelkServerFlightSha was computed.
        flight.insert(flight.end(), handshake.begin(), handshake.end());
        EXPECT_EQ(sha256_hex(flight), kVelkServerFlightSha) << feed_name(feed);
        EXPECT_EQ(feed_bytes(p.server, server_handshake_receive, TlsLevel::Handshake,
                             unhex(kAqClientFinished), feed),
                  Error::Ok);
        // The client's Finished is the last thing the server waits for, so accepting it takes the
        // server directly to Confirmed.
        EXPECT_EQ(p.server.state, ServerHandshakeState::Confirmed) << feed_name(feed);
        // Shows that the transport parameters inside the recorded hello were parsed: the
        // connection ID comes back out of them and equals the one the harness uses.
        EXPECT_TRUE(span_eq(p.server.peer_parameters.initial_source_connection_id.span(),
                            span(kClientCid)));
    }
}

// Drives only the client of each pair, first through the recorded exchange and then through a copy
// with a damaged signature.
TEST(Interop, VelkClientAgainstAioquicServer) {
    for (Feed feed : {Feed::Whole, Feed::ByteAtATime}) {
        ServerSetup ss;
        // Leaf only here, unlike recorded_server(). The replies fed to the client are recorded, so
        // the bytes of this server never reach it.
        ss.chain = {unhex(kLeafCert)};
        Pair p;
        start(p, ss, leaf_pinned_client());
        ASSERT_EQ(p.client_init, Error::Ok);
        // Checked before any reply goes in: if the hello differed, the later failures would be
        // mere consequences, and this line names the cause.
        EXPECT_EQ(sha256_hex(take(p.client.io, TlsLevel::Initial)), kVelkClientHelloSha);
        EXPECT_EQ(feed_bytes(p.client, client_handshake_receive, TlsLevel::Initial,
                             unhex(kAqServerHello), feed),
                  Error::Ok);
        EXPECT_EQ(feed_bytes(p.client, client_handshake_receive, TlsLevel::Handshake,
                             unhex(kAqServerFlight), feed),
                  Error::Ok);
        EXPECT_EQ(p.client.state, ClientHandshakeState::Connected) << feed_name(feed);
        // The client's own Finished is queued while it handles the server's, so it can be taken
        // without another call.
        EXPECT_EQ(hex(take(p.client.io, TlsLevel::Handshake)), kVelkClientFinished);
        // 1u << 20 is 1048576 bytes, the connection-wide limit read from the server's
        // EncryptedExtensions.
        EXPECT_EQ(p.client.peer_parameters.initial_max_data, 1u << 20);

        // The same flight with one byte of the server's signature changed
        // fails (the Finished would too, but the signature is checked first).
        auto tampered = unhex(kAqServerFlight);
        HandshakeMessage m;
        ByteSpan rest = span(tampered);
        // Offset in tampered of the message that m describes, kept in step with rest.
        size_t at = 0;
        // Skips whole messages, header included, until the CertificateVerify (type 15). If
        // messages of 40 and 600 bytes come before it, at ends as 640. The type test stops the
        // loop before at is advanced past the message wanted, so m still describes it.
        while (handshake_message_next(rest, &m) && m.type != 15) {
            at += m.message.len;
            rest = rest.from(m.message.len);
        }
        // The signature is the final field of a CertificateVerify, so its last byte is the last of
        // the message: with at 640 and a length of 80, index 719. Flipping one bit always changes
        // the value but leaves every length intact, so the message still parses and fails on the
        // signature itself.
        tampered[at + m.message.len - 1] ^= 1;
        // A new pair, because p has already completed its handshake.
        Pair q;
        start(q, ss, leaf_pinned_client());
        ASSERT_EQ(
            client_handshake_receive(q.client, TlsLevel::Initial, span(unhex(kAqServerHello))),
            Error::Ok);
        EXPECT_EQ(client_handshake_receive(q.client, TlsLevel::Handshake, span(tampered)),
                  Error::ProtocolViolation);
        // The client is still waiting for message 15, so it got through EncryptedExtensions and
        // Certificate, stopped at the altered message and never went on to the Finished.
        EXPECT_EQ(q.client.next_message, 15);
    }
}

// Two connections in sequence: the first runs the recorded full handshake and issues a ticket, and
// the second resumes with it. Only the store and the server setup are carried from one to the
// other.
TEST(Interop, AioquicClientResumesWithVelkTicket) {
    // Declared outside the block so that it outlives the first pair; the second server looks the
    // ticket up here.
    IssuedTicketStore store;
    ServerSetup ss = recorded_server();
    {
        Pair p;
        // Set before start, so that the store is in place when the server is initialised.
        p.store = &store;
        start(p, ss, ClientSetup());
        ASSERT_EQ(
            server_handshake_receive(p.server, TlsLevel::Initial, span(unhex(kAqClientHello))),
            Error::Ok);
        // The handshake has to be complete before a ticket is made: TLS 1.3 derives the resumption
        // secret from a transcript that includes the client's Finished.
        ASSERT_EQ(
            server_handshake_receive(p.server, TlsLevel::Handshake, span(unhex(kAqClientFinished))),
            Error::Ok);
        // The ticket aioquic kept, byte for byte, and recorded as issued.
        const std::string ticket = "velk-ticket-1";
        // The nonce enters the derivation of the ticket's PSK, so another value would give a PSK
        // that does not match the binder in kAqResumeHello.
        const uint8_t nonce = 0;
        TicketToSend t;
        // t holds views of ticket and nonce and no copies, so both must stay alive until the
        // ticket has been sent and recorded.
        t.ticket = span(ticket);
        t.lifetime = 3600;
        t.age_add = 0x01020304;
        t.nonce = ByteSpan(&nonce, 1);
        t.allow_early_data = true;
        uint8_t psk[32];
        // Fills psk with the 32 bytes that the client will derive on its side; the store needs
        // them to check the binder later.
        ASSERT_EQ(server_handshake_send_ticket(p.server, t, psk), Error::Ok);
        EXPECT_EQ(hex(take(p.server.io, TlsLevel::OneRtt)), kVelkTicket);
        // Sending alone does not make the ticket usable: the second server knows only what is in
        // the store. The time is 0, as on the interop side.
        ASSERT_EQ(ticket_store_record(store, t, server_handshake_ticket_terms(p.server, 0), psk),
                  Error::Ok);
    }
    Pair p;
    p.store = &store;
    start(p, ss, ClientSetup());
    // One call checks the ticket, the binder and the 0-RTT request, and queues the whole answering
    // flight.
    ASSERT_EQ(server_handshake_receive(p.server, TlsLevel::Initial, span(unhex(kAqResumeHello))),
              Error::Ok);
    EXPECT_TRUE(p.server.psk_selected);
    EXPECT_TRUE(p.server.early_data_accepted);
    collect_secrets(p.server.io, p.server_secrets);
    // With 0-RTT accepted, the server must hand out a key for reading early data. The map is keyed
    // by level and direction, so a count of 1 means that this secret was delivered.
    EXPECT_EQ(p.server_secrets.count({TlsLevel::ZeroRtt, TlsDirection::Receive}), 1u);
    auto flight = take(p.server.io, TlsLevel::Initial);
    auto handshake = take(p.server.io, TlsLevel::Handshake);
    // No 11 or 15: the PSK already proves who the server is, so a resumed handshake sends neither
    // a certificate nor a signature.
    EXPECT_EQ(message_types(handshake), (std::vector<int>{8, 20}));
    flight.insert(flight.end(), handshake.begin(), handshake.end());
    EXPECT_EQ(sha256_hex(flight), kVelkResumeFlightSha);
    // QUIC does not use TLS's EndOfEarlyData message, so the Finished comes next even though early
    // data was accepted.
    EXPECT_EQ(
        server_handshake_receive(p.server, TlsLevel::Handshake, span(unhex(kAqResumeFinished))),
        Error::Ok);
    EXPECT_EQ(p.server.state, ServerHandshakeState::Confirmed);
    // Last, because the server in p was given a pointer to this store.
    ticket_store_free(store);
}

// The reverse case: the velk client receives a recorded ticket on one connection and offers it on
// two later ones, one for each feeding mode.
TEST(Interop, VelkClientResumesWithAioquicTicket) {
    ServerSetup ss;
    ss.chain = {unhex(kLeafCert)};
    // Copies that outlive the first pair, whose ticket list goes away at the end of the block.
    std::vector<uint8_t> ticket, psk;
    {
        Pair p;
        start(p, ss, leaf_pinned_client());
        ASSERT_EQ(
            client_handshake_receive(p.client, TlsLevel::Initial, span(unhex(kAqServerHello1))),
            Error::Ok);
        ASSERT_EQ(
            client_handshake_receive(p.client, TlsLevel::Handshake, span(unhex(kAqServerFlight1))),
            Error::Ok);
        // Accepted only after the handshake messages above, as the client needs the finished
        // connection's secrets to turn the ticket into a PSK.
        ASSERT_EQ(client_handshake_receive(p.client, TlsLevel::OneRtt, span(unhex(kAqTicket))),
                  Error::Ok);
        // Fatal on failure, since the next line reads entry 0.
        ASSERT_EQ(p.client.tickets.count, 1u);
        const ReceivedTicket& t = p.client.tickets.entries[0];
        // The ticket must carry an early data limit, or the client would have no permission to ask
        // for 0-RTT below.
        EXPECT_TRUE(t.has_max_early_data);
        ticket = bytes(t.ticket.span());
        psk.assign(t.psk, t.psk + 32);
    }
    // Starts from the same pinned setup, so that the resuming hello differs from the first one
    // only through the fields set here.
    ClientSetup cs = leaf_pinned_client();
    cs.resuming = true;
    cs.identity = ticket;
    cs.psk = psk;
    // std::stoul returns an unsigned long, which may be 64 bits wide; eight hex digits fit in 32
    // bits, so the cast loses nothing.
    cs.obfuscated_age = uint32_t(std::stoul(kAqObfuscatedAge, nullptr, 16));
    cs.early_data = true;
    for (Feed feed : {Feed::Whole, Feed::ByteAtATime}) {
        Pair p;
        start(p, ss, cs);
        ASSERT_EQ(p.client_init, Error::Ok);
        // The same digest is expected in both rounds, as nothing has been fed in yet when the
        // hello is taken.
        EXPECT_EQ(sha256_hex(take(p.client.io, TlsLevel::Initial)), kVelkResumeClientHelloSha);
        EXPECT_EQ(feed_bytes(p.client, client_handshake_receive, TlsLevel::Initial,
                             unhex(kAqResumeServerHello), feed),
                  Error::Ok);
        // Checks the recording and not the client: it confirms that the flight holds no
        // certificate messages, so reaching Connected below has to rest on the PSK.
        EXPECT_EQ(message_types(unhex(kAqResumeServerFlight)), (std::vector<int>{8, 20}));
        EXPECT_EQ(feed_bytes(p.client, client_handshake_receive, TlsLevel::Handshake,
                             unhex(kAqResumeServerFlight), feed),
                  Error::Ok);
        EXPECT_EQ(p.client.state, ClientHandshakeState::Connected) << feed_name(feed);
        // Connected alone would not prove resumption; these two flags show that the client
        // recognised the server's acceptance of the PSK and, separately, of the early data.
        EXPECT_TRUE(p.client.psk_accepted);
        EXPECT_TRUE(p.client.early_data_accepted);
        EXPECT_EQ(hex(take(p.client.io, TlsLevel::Handshake)), kVelkResumeClientFinished);
    }
}
