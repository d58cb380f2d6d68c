/*
 * Checks the writers and readers of the TLS 1.3 handshake messages that QUIC carries, from
 * ClientHello to NewSessionTicket. Small helpers build extensions and message bodies as hex text,
 * which unhex turns into bytes for the readers. The round-trip tests write a message, split off
 * its header with handshake_message_next, read the body back and compare the fields; many also cut
 * the body short at different lengths and expect an error. The tables then feed hand-built bodies
 * to the readers and name the exact error wanted. Readers give their results as spans, so the
 * bytes behind them must stay alive while results are compared.
 */
#include "quic_tls/messages.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;
using namespace velk_test;

namespace {

// RFC 9001 Appendix A.2: the ClientHello in the client's first CRYPTO frame.
const char* kRfcClientHello = "010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
                              "04fe3a47f06a2b69484c000004130113 02010000c000000010000e00000b6578"
                              "616d706c652e636f6dff01000100000a 00080006001d00170018001000070005"
                              "04616c706e0005000501000000000033 00260024001d00209370b2c9caa47fba"
                              "baf4559fedba753de171fa71f50f1ce1 5d43e994ec74d748002b000302030400"
                              "0d0010000e0403050306030203080408 050806002d00020101001c0002400100"
                              "3900320408ffffffffffffffff050480 00ffff07048000ffff08011001048000"
                              "75300901100f088394c8f03e51570806 048000ffff";

// RFC 9001 Appendix A.3: the ServerHello in the server's Initial.
const char* kRfcServerHello = "020000560303eefce7f7b37ba1d1632e96677825ddf739"
                              "88cfc79825df566dc5430b9a045a1200130100002e00330024001d00209d3c94"
                              "0d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
                              "020304";

// Takes the one message out of a buffer that a writer has just filled. The length check makes sure
// the writer left nothing after it. The result holds spans, so b must outlive it and stay
// unchanged while it is in use.
HandshakeMessage frame_of(const ByteBuffer& b) {
    HandshakeMessage m;
    EXPECT_TRUE(handshake_message_next(b.span(), &m));
    EXPECT_EQ(m.message.len, b.len);
    return m;
}

// Builds one extension as hex: a two-byte type, a two-byte body length, then the body. The length
// counts bytes, not hex digits, so ext(0x1a1a, "0102") gives "1a1a00020102".
std::string ext(uint16_t type, const std::string& body_hex) {
    auto body = unhex(body_hex);
    // Room for eight hex digits and the closing zero.
    char head[9];
    snprintf(head, sizeof head, "%04x%04x", type, unsigned(body.size()));
    return head + hex(span(body));
}

// Puts an n-byte length in front of a body, again counted in bytes: len_prefixed(2, "1301") gives
// "00021301". An empty body gives only the zero length.
std::string len_prefixed(unsigned n, const std::string& body_hex) {
    auto body = unhex(body_hex);
    std::string h;
    for (unsigned i = 0; i < n; i++) {
        char b[3];
        // The highest byte comes first. For n = 2, the first turn shifts by 8 and the second by 0,
        // so a body of 300 bytes gets "012c".
        snprintf(b, sizeof b, "%02x", unsigned((body.size() >> (8 * (n - 1 - i))) & 0xff));
        h += b;
    }
    return h + hex(span(body));
}

const std::string kKey = std::string(64, 'a');    // 32-byte x25519 value
const std::string kRandom = std::string(64, '5'); // 32 bytes

// The extensions a server requires, each as (type, body) hex.
std::string required_exts() {
    // In the key share, 0024 is the list length 36: two bytes of group 001d, two of length 0020
    // and the 32-byte key. The other lists likewise carry their own length inside the extension,
    // apart from the transport parameters.
    return ext(kExtSupportedVersions, "020304") + ext(kExtKeyShare, "0024001d0020" + kKey) +
           ext(kExtSignatureAlgorithms, "00020403") + ext(kExtSupportedGroups, "0002001d") +
           ext(kExtQuicTransportParameters, "0f00");
}

// A ClientHello body with the given extension block contents.
std::vector<uint8_t> ch_body(const std::string& exts, const std::string& session_id = "",
                             const std::string& suites = "1301", const std::string& comp = "00",
                             const std::string& version = "0303") {
    // The fields stand in wire order, with one-byte lengths for session id and compression and
    // two-byte lengths for suites and extensions. The defaults are values the reader accepts, so a
    // row can replace one field and leave the others valid.
    return unhex(version + kRandom + len_prefixed(1, session_id) + len_prefixed(2, suites) +
                 len_prefixed(1, comp) + len_prefixed(2, exts));
}

// Both lists have their own two-byte length, identities first. The reader wants this extension
// last in the ClientHello, so callers add it at the end of the block.
std::string psk_ext(const std::string& identities, const std::string& binders) {
    return ext(kExtPreSharedKey, len_prefixed(2, identities) + len_prefixed(2, binders));
}

const std::string kIdentity = "0003abcdef"
                              "00000007";
// One binder entry: a length byte of 0x20, then 32 bytes.
const std::string kBinder = "20" + std::string(64, 'b');

} // namespace

TEST(HandshakeFraming, WaitsForWholeMessages) {
    auto m = unhex(kRfcServerHello);
    // Covers each strict prefix, from no bytes at all, through a partly received header, to one
    // byte short of the whole message.
    for (size_t n = 0; n < m.size(); n++) {
        HandshakeMessage h;
        EXPECT_FALSE(handshake_message_next(ByteSpan(m.data(), n), &h)) << n;
    }
    // A byte beyond the message must not be counted in it, since a CRYPTO stream can already hold
    // the start of the next one.
    m.push_back(0x14); // the start of the next message
    HandshakeMessage h;
    ASSERT_TRUE(handshake_message_next(span(m), &h));
    EXPECT_EQ(h.type, 2);
    EXPECT_EQ(h.body.len, 0x56u);
    // 0x5a is 90, the 86 body bytes (0x56) plus the four-byte header of type and length. The
    // message span includes the header and the body span does not.
    EXPECT_EQ(h.message.len, 0x5au);
}

TEST(ClientHello, ReadsRfc9001ClientHello) {
    auto m = unhex(kRfcClientHello);
    HandshakeMessage h;
    ASSERT_TRUE(handshake_message_next(span(m), &h));
    ASSERT_EQ(h.type, uint8_t(HandshakeType::ClientHello));
    ClientHello ch;
    ASSERT_EQ(client_hello_read(h.body, &ch), Error::Ok);
    EXPECT_EQ(hex(ch.random), "ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c");
    EXPECT_TRUE(ch.has_server_name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ch.server_name.ptr), ch.server_name.len),
              "example.com");
    ASSERT_TRUE(ch.has_alpn);
    // alpn_name_next takes one name off the front of the list it is given, so it works on a copy
    // of the span and leaves ch.alpn_list as it was.
    ByteSpan list = ch.alpn_list, name;
    ASSERT_TRUE(alpn_name_next(&list, &name));
    EXPECT_EQ(hex(name), "616c706e"); // "alpn"
    EXPECT_FALSE(alpn_name_next(&list, &name));
    EXPECT_EQ(hex(ch.key_share),
              "9370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748");
    // 0x32 is 50, the length of the extension's body without its type and length fields.
    EXPECT_EQ(ch.transport_parameters.len, 0x32u);
    EXPECT_TRUE(ch.has_psk_modes);
    EXPECT_TRUE(ch.psk_dhe_ke);
    EXPECT_FALSE(ch.has_pre_shared_key);
    EXPECT_FALSE(ch.early_data);
}

// Writes four kinds of ClientHello and reads each one back. For the resuming kinds it also checks
// the offsets that a caller needs to fill in the binder afterwards.
TEST(ClientHello, RoundTripTable) {
    auto random = unhex(kRandom);
    auto key = unhex(kKey);
    auto tp = unhex("0104800075300f04c1c1c1c1");
    auto identity = unhex("7469636b6574");
    struct Case {
        const char* name;
        ClientHelloParams p;
    };
    ClientHelloParams base;
    // The parameters hold spans and not bytes, so the vectors and strings they point to must live
    // until the loop below has finished. Copies of base point to the same bytes.
    base.random = span(random);
    base.key_share = span(key);
    static const std::string h3 = "h3";
    base.alpn = span(h3);
    base.transport_parameters = span(tp);
    std::vector<Case> cases;
    cases.push_back({"plain", base});
    ClientHelloParams named = base;
    static const std::string host = "example.org";
    named.server_name = span(host);
    cases.push_back({"server name", named});
    ClientHelloParams resume = base;
    resume.resuming = true;
    resume.psk_identity = span(identity);
    resume.obfuscated_ticket_age = 0xdeadbeef;
    cases.push_back({"resuming", resume});
    // The earlier case was pushed as a copy, so changing resume here affects only the case pushed
    // next.
    resume.early_data = true;
    resume.server_name = span(host);
    cases.push_back({"resuming with early data", resume});

    for (const Case& c : cases) {
        ByteBuffer b;
        buffer_append(b, "xyz", 3); // the message need not start the buffer
        ClientHelloLayout layout;
        ASSERT_EQ(client_hello_write(b, c.p, &layout), Error::Ok) << c.name;
        // Layout offsets count from the start of the buffer, not of the message, which is why the
        // three bytes already there show up here.
        EXPECT_EQ(layout.message_start, 3u);
        HandshakeMessage h;
        ASSERT_TRUE(handshake_message_next(b.span().from(3), &h)) << c.name;
        EXPECT_EQ(h.message.len, b.len - 3);
        ClientHello ch;
        ASSERT_EQ(client_hello_read(h.body, &ch), Error::Ok) << c.name << " " << hex(b);
        EXPECT_EQ(bytes(ch.random), random);
        EXPECT_EQ(bytes(ch.key_share), key);
        EXPECT_EQ(bytes(ch.transport_parameters), tp);
        // With no server name given, the writer must leave the extension out, and the reader then
        // reports it as absent with an empty span.
        EXPECT_EQ(ch.has_server_name, !c.p.server_name.empty());
        EXPECT_EQ(bytes(ch.server_name), bytes(c.p.server_name));
        ByteSpan list = ch.alpn_list, name;
        ASSERT_TRUE(alpn_name_next(&list, &name));
        EXPECT_EQ(hex(name), "6833");
        EXPECT_TRUE(ch.psk_dhe_ke);
        EXPECT_EQ(ch.early_data, c.p.early_data);
        EXPECT_EQ(ch.has_pre_shared_key, c.p.resuming);
        // The checks that follow concern the PSK extension, which only the resuming cases have.
        if (!c.p.resuming) continue;
        ASSERT_EQ(ch.psk_count, 1u);
        ByteSpan ids = ch.psk_identities, binders = ch.psk_binders;
        PskOffer offer;
        ASSERT_TRUE(psk_offer_next(&ids, &binders, &offer));
        EXPECT_EQ(bytes(offer.identity), identity);
        EXPECT_EQ(offer.obfuscated_ticket_age, 0xdeadbeefu);
        // The writer cannot know the binder, because it depends on a hash of the message up to
        // this point. It leaves 32 zero bytes, and layout.binder tells the caller where to put the
        // real value.
        EXPECT_EQ(hex(offer.binder), std::string(64, '0'));
        EXPECT_FALSE(psk_offer_next(&ids, &binders, &offer));
        // The truncated ClientHello ends where the binders list starts, the
        // same place in the writer's layout and the reader's view.
        EXPECT_EQ(layout.binders_start - layout.message_start, 4 + ch.binders_offset);
        // Three bytes lie between the two offsets: the two-byte length of the binders list and the
        // one-byte length of the binder. The 4 in the check above is the message header, which
        // binders_offset does not count because it starts at the body.
        EXPECT_EQ(layout.binder, layout.binders_start + 3);
        // 2 is the list length field and 33 is one binder entry, its length byte and 32 bytes.
        EXPECT_EQ(layout.binders_start + 2 + 33, b.len); // binders are the last bytes
        EXPECT_EQ(b.data[layout.binders_start + 2], 32);
    }
}

// Each step starts again from the valid p and spoils one thing, so a refusal can have only that
// cause. The layout argument may be null when the caller does not need the offsets.
TEST(ClientHello, WriterRefusesBadParameters) {
    auto random = unhex(kRandom);
    auto key = unhex(kKey);
    ClientHelloParams p;
    p.random = span(random);
    p.key_share = span(key);
    static const std::string h3 = "h3";
    p.alpn = span(h3);
    ByteBuffer b;
    ClientHelloParams q = p;
    q.random = ByteSpan(random.data(), 31);
    EXPECT_EQ(client_hello_write(b, q, nullptr), Error::Malformed);
    q = p;
    q.alpn = ByteSpan();
    EXPECT_EQ(client_hello_write(b, q, nullptr), Error::Malformed);
    q = p;
    // An ALPN name has a one-byte length on the wire, so 255 is the longest that can be written
    // and 256 is the first to fail.
    std::string long_alpn(256, 'a');
    q.alpn = span(long_alpn);
    EXPECT_EQ(client_hello_write(b, q, nullptr), Error::Malformed);
    q = p;
    // Early data needs a PSK to encrypt it with, so asking for it without resuming is refused.
    q.early_data = true;
    EXPECT_EQ(client_hello_write(b, q, nullptr), Error::Malformed);
    q = p;
    q.resuming = true;
    EXPECT_EQ(client_hello_write(b, q, nullptr), Error::Malformed); // no identity
    // A refused write must leave the buffer as it was. The calls above share b, so a single byte
    // left by any of them would show here.
    EXPECT_EQ(b.len, 0u);
}

TEST(ClientHello, ReaderRejectionTable) {
    // The three pieces are kept apart so that rows can leave one out, repeat one or change their
    // order.
    const std::string req = required_exts();
    const std::string modes = ext(kExtPskKeyExchangeModes, "0101");
    const std::string psk = psk_ext(kIdentity, kBinder);
    // Forty empty extensions of distinct unknown types: more than the reader
    // compares one by one before it keeps a bitmap.
    std::string forty;
    // The types run from 0x3000 to 0x3027. The rows below repeat 0x3002, the third, and 0x3026,
    // the thirty-ninth, so duplicates are looked for among types seen early and types seen late.
    for (uint16_t i = 0; i < 40; i++)
        forty += ext(uint16_t(0x3000 + i), "");
    // Rows that carry a full set of extensions differ from an accepted body in one respect. Rows
    // that spoil a required extension spell the whole set out again, because adding a second copy
    // to req would be refused as a duplicate instead.
    struct Case {
        const char* name;
        // Lengths in the rows are kept true unless the length is the point. In "two x25519 shares"
        // the list length 0048 is 72, twice the 36 bytes of one share, and in "x25519 share of 31
        // bytes" 0023 is 35, four bytes of group and length plus 31. The refusal therefore comes
        // from the shares and not from a broken list.
        std::vector<uint8_t> body;
        // The refused rows all want ProtocolViolation, so only the reason tells them apart.
        // "groups list odd" and "versions list empty" lack other required extensions too, yet they
        // want DecodeError: a malformed extension is reported ahead of a missing one.
        Error want;
        TlsFailure why = TlsFailure::DecodeError; // the reason of a refusal
    } cases[] = {
        {"minimal accepted", ch_body(req), Error::Ok},
        {"forty unknown extensions accepted", ch_body(forty + req), Error::Ok},
        {"early type repeated after forty", ch_body(forty + ext(0x3002, "") + req),
         Error::ProtocolViolation},
        {"late type repeated after forty", ch_body(forty + req + ext(0x3026, "")),
         Error::ProtocolViolation},
        {"known type repeated after forty",
         ch_body(req + forty + ext(kExtSupportedGroups, "0002001d")), Error::ProtocolViolation},
        {"with psk accepted", ch_body(req + modes + psk), Error::Ok},
        {"two identities accepted",
         ch_body(req + modes + psk_ext(kIdentity + kIdentity, kBinder + kBinder)), Error::Ok},
        {"unknown extension skipped", ch_body(ext(0x1a1a, "0102") + req), Error::Ok},
        {"other group share skipped",
         ch_body(ext(kExtSupportedVersions, "020304") +
                 ext(kExtKeyShare,
                     len_prefixed(2, "00170041" + std::string(130, '4') + "001d0020" + kKey)) +
                 ext(kExtSignatureAlgorithms, "00020403") + ext(kExtSupportedGroups, "0002001d") +
                 ext(kExtQuicTransportParameters, "")),
         Error::Ok},
        {"session id", ch_body(req, "01"), Error::ProtocolViolation,
         TlsFailure::QuicProtocolViolation},
        {"legacy version", ch_body(req, "", "1301", "00", "0304"), Error::ProtocolViolation,
         TlsFailure::NoCommonVersion},
        {"no 1301", ch_body(req, "", "1302"), Error::ProtocolViolation,
         TlsFailure::NoCommonCipherSuite},
        {"odd suites", ch_body(req, "", "130113"), Error::ProtocolViolation},
        {"no suites", ch_body(req, "", ""), Error::ProtocolViolation},
        {"two compressions", ch_body(req, "", "1301", "0001"), Error::ProtocolViolation,
         TlsFailure::IllegalParameter},
        {"deflate", ch_body(req, "", "1301", "01"), Error::ProtocolViolation,
         TlsFailure::IllegalParameter},
        {"empty extension block", ch_body(""), Error::ProtocolViolation},
        {"repeated known extension", ch_body(req + ext(kExtSupportedGroups, "0002001d")),
         Error::ProtocolViolation},
        {"repeated unknown extension", ch_body(ext(0xfafa, "") + req + ext(0xfafa, "")),
         Error::ProtocolViolation},
        {"two x25519 shares",
         ch_body(ext(kExtSupportedVersions, "020304") +
                 ext(kExtKeyShare, "0048001d0020" + kKey + "001d0020" + kKey) +
                 ext(kExtSignatureAlgorithms, "00020403") + ext(kExtSupportedGroups, "0002001d") +
                 ext(kExtQuicTransportParameters, "")),
         Error::ProtocolViolation},
        {"x25519 share of 31 bytes",
         ch_body(ext(kExtSupportedVersions, "020304") +
                 ext(kExtKeyShare, "0023001d001f" + kKey.substr(2)) +
                 ext(kExtSignatureAlgorithms, "00020403") + ext(kExtSupportedGroups, "0002001d") +
                 ext(kExtQuicTransportParameters, "")),
         Error::ProtocolViolation},
        {"share for another group only",
         ch_body(ext(kExtSupportedVersions, "020304") + ext(kExtKeyShare, "000600170002abcd") +
                 ext(kExtSignatureAlgorithms, "00020403") + ext(kExtSupportedGroups, "0002001d") +
                 ext(kExtQuicTransportParameters, "")),
         Error::ProtocolViolation, TlsFailure::NoCommonGroup},
        {"no tls 1.3",
         ch_body(ext(kExtSupportedVersions, "020303") + ext(kExtKeyShare, "0024001d0020" + kKey) +
                 ext(kExtSignatureAlgorithms, "00020403") + ext(kExtSupportedGroups, "0002001d") +
                 ext(kExtQuicTransportParameters, "")),
         Error::ProtocolViolation, TlsFailure::NoCommonVersion},
        {"no ecdsa p256",
         ch_body(ext(kExtSupportedVersions, "020304") + ext(kExtKeyShare, "0024001d0020" + kKey) +
                 ext(kExtSignatureAlgorithms, "00020804") + ext(kExtSupportedGroups, "0002001d") +
                 ext(kExtQuicTransportParameters, "")),
         Error::ProtocolViolation, TlsFailure::NoCommonSignatureScheme},
        {"no x25519 group",
         ch_body(ext(kExtSupportedVersions, "020304") + ext(kExtKeyShare, "0024001d0020" + kKey) +
                 ext(kExtSignatureAlgorithms, "00020403") + ext(kExtSupportedGroups, "00020017") +
                 ext(kExtQuicTransportParameters, "")),
         Error::ProtocolViolation, TlsFailure::NoCommonGroup},
        {"no transport parameters",
         ch_body(ext(kExtSupportedVersions, "020304") + ext(kExtKeyShare, "0024001d0020" + kKey) +
                 ext(kExtSignatureAlgorithms, "00020403") + ext(kExtSupportedGroups, "0002001d")),
         Error::ProtocolViolation, TlsFailure::MissingExtension},
        {"no key share",
         ch_body(ext(kExtSupportedVersions, "020304") + ext(kExtSignatureAlgorithms, "00020403") +
                 ext(kExtSupportedGroups, "0002001d") + ext(kExtQuicTransportParameters, "")),
         Error::ProtocolViolation, TlsFailure::MissingExtension},
        {"groups list odd", ch_body(req.substr(0, 0) + ext(kExtSupportedGroups, "0003001d00")),
         Error::ProtocolViolation},
        {"versions list empty", ch_body(ext(kExtSupportedVersions, "00")),
         Error::ProtocolViolation},
        {"alpn empty name", ch_body(req + ext(kExtAlpn, "000100")), Error::ProtocolViolation},
        {"alpn empty list", ch_body(req + ext(kExtAlpn, "0000")), Error::ProtocolViolation},
        {"alpn list short", ch_body(req + ext(kExtAlpn, "0004026833")), Error::ProtocolViolation},
        {"server name empty", ch_body(req + ext(kExtServerName, "0003000000")),
         Error::ProtocolViolation},
        {"two host names", ch_body(req + ext(kExtServerName, "000a0000016100000162")),
         Error::ProtocolViolation},
        {"server name of another type skipped", ch_body(req + ext(kExtServerName, "0004010001ff")),
         Error::Ok},
        {"psk modes empty", ch_body(req + ext(kExtPskKeyExchangeModes, "00")),
         Error::ProtocolViolation},
        {"early data with a body", ch_body(req + modes + ext(kExtEarlyData, "00") + psk),
         Error::ProtocolViolation},
        {"early data without psk", ch_body(req + modes + ext(kExtEarlyData, "")),
         Error::ProtocolViolation, TlsFailure::IllegalParameter},
        {"early data with psk", ch_body(req + modes + ext(kExtEarlyData, "") + psk), Error::Ok},
        {"psk not last", ch_body(modes + psk + req), Error::ProtocolViolation,
         TlsFailure::IllegalParameter},
        {"psk without modes", ch_body(req + psk), Error::ProtocolViolation,
         TlsFailure::MissingExtension},
        {"psk with psk_ke only", ch_body(req + ext(kExtPskKeyExchangeModes, "0100") + psk),
         Error::ProtocolViolation, TlsFailure::IllegalParameter},
        {"psk binder count differs", ch_body(req + modes + psk_ext(kIdentity, kBinder + kBinder)),
         Error::ProtocolViolation, TlsFailure::IllegalParameter},
        {"psk no identities", ch_body(req + modes + psk_ext("", kBinder)),
         Error::ProtocolViolation},
        {"psk empty identity", ch_body(req + modes + psk_ext("000000000007", kBinder)),
         Error::ProtocolViolation},
        {"psk binder of 31 bytes",
         ch_body(req + modes + psk_ext(kIdentity, "1f" + std::string(62, 'b'))),
         Error::ProtocolViolation},
        {"psk trailing bytes",
         ch_body(
             req + modes +
             ext(kExtPreSharedKey, len_prefixed(2, kIdentity) + len_prefixed(2, kBinder) + "00")),
         Error::ProtocolViolation},
    };
    for (const Case& c : cases) {
        ClientHello ch;
        // Starting from None shows whether an accepted read leaves the reason alone.
        TlsFailure why = TlsFailure::None;
        EXPECT_EQ(client_hello_read(span(c.body), &ch, &why), c.want) << c.name;
        // Accepted rows still carry the default DecodeError in c.why, so the expected reason is
        // replaced by None for them.
        EXPECT_EQ(why, ok(c.want) ? TlsFailure::None : c.why) << c.name;
    }
    // Trailing bytes after the extension block.
    auto body = ch_body(req);
    // This makes the body one byte longer than its lengths account for. The two-argument call
    // below also shows that the reason can be left out.
    body.push_back(0);
    ClientHello ch;
    EXPECT_EQ(client_hello_read(span(body), &ch), Error::ProtocolViolation);
}

TEST(ClientHello, PskPositionAndOffers) {
    // The second entry differs from kIdentity in length, bytes and age, and its binder is filled
    // with another digit, so a mix-up of the two offers would show.
    const std::string two = kIdentity + "0002beef"
                                        "00000009";
    const std::string binders = kBinder + "20" + std::string(64, 'c');
    auto body =
        ch_body(required_exts() + ext(kExtPskKeyExchangeModes, "0101") + psk_ext(two, binders));
    ClientHello ch;
    ASSERT_EQ(client_hello_read(span(body), &ch), Error::Ok);
    EXPECT_EQ(ch.psk_count, 2u);
    // 2 is the length field of the binders list and 66 is two entries of 33 bytes. The offset thus
    // points at the list's length field, where the hashed part of the ClientHello ends.
    EXPECT_EQ(ch.binders_offset + 2 + 66, body.size());
    ByteSpan ids = ch.psk_identities, bs = ch.psk_binders;
    PskOffer o;
    // Each call takes one entry off both lists, so identity and binder stay paired by position.
    // The same two spans have to be passed on every call.
    ASSERT_TRUE(psk_offer_next(&ids, &bs, &o));
    EXPECT_EQ(hex(o.identity), "abcdef");
    EXPECT_EQ(o.obfuscated_ticket_age, 7u);
    ASSERT_TRUE(psk_offer_next(&ids, &bs, &o));
    EXPECT_EQ(hex(o.identity), "beef");
    EXPECT_EQ(o.obfuscated_ticket_age, 9u);
    EXPECT_EQ(hex(o.binder), std::string(64, 'c'));
    // Once both lists are used up the call returns false, which is how a loop over the offers
    // ends.
    EXPECT_FALSE(psk_offer_next(&ids, &bs, &o));
}

TEST(ServerHello, ReadsRfc9001ServerHello) {
    auto m = unhex(kRfcServerHello);
    HandshakeMessage h;
    ASSERT_TRUE(handshake_message_next(span(m), &h));
    ServerHello sh;
    ASSERT_EQ(server_hello_read(h.body, &sh), Error::Ok);
    EXPECT_EQ(hex(sh.random), "eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a12");
    EXPECT_EQ(hex(sh.key_share),
              "9d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a");
    EXPECT_FALSE(sh.has_pre_shared_key);
}

TEST(ServerHello, RoundTripAndRejections) {
    auto random = unhex(kRandom);
    auto key = unhex(kKey);
    // Index 3 is passed in both turns. Without a PSK the writer must leave the extension out, so
    // the reader gives 0 and not 3.
    for (bool psk : {false, true}) {
        ByteBuffer b;
        ASSERT_EQ(server_hello_write(b, span(random), ByteSpan(), span(key), psk, 3), Error::Ok);
        HandshakeMessage h = frame_of(b);
        EXPECT_EQ(h.type, 2);
        ServerHello sh;
        ASSERT_EQ(server_hello_read(h.body, &sh), Error::Ok);
        EXPECT_EQ(bytes(sh.random), random);
        EXPECT_EQ(bytes(sh.key_share), key);
        EXPECT_EQ(sh.has_pre_shared_key, psk);
        EXPECT_EQ(sh.selected_identity, psk ? 3 : 0);
        // Cuts the body at each shorter length, starting with none. Every field here is needed or
        // covered by a length, so no cut may pass as a complete message.
        for (size_t n = 0; n < h.body.len; n++) {
            EXPECT_EQ(server_hello_read(h.body.sub(0, n), &sh), Error::ProtocolViolation) << n;
        }
    }
    // A ServerHello names its choices, so the suite and the compression byte stand alone, without
    // the list lengths that ch_body writes.
    auto sh_body = [&](const std::string& exts, const std::string& suite = "1301",
                       const std::string& session = "") {
        return unhex("0303" + kRandom + len_prefixed(1, session) + suite + "00" +
                     len_prefixed(2, exts));
    };
    const std::string versions = ext(kExtSupportedVersions, "0304");
    // A ServerHello carries a single share with no list length in front, and likewise a bare
    // version above. These are the forms that differ from the client's extensions of the same
    // type.
    const std::string share = ext(kExtKeyShare, "001d0020" + kKey);
    // A session id is skipped here although client_hello_read refuses one. In the "retry-request
    // style share" row the extension holds only a group and no key, which this reader does not
    // accept as a share.
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        Error want;
    } cases[] = {
        {"accepted", sh_body(versions + share), Error::Ok},
        {"session id echo skipped", sh_body(versions + share, "1301", "0102"), Error::Ok},
        {"unknown extension skipped", sh_body(ext(0x1234, "ff") + versions + share), Error::Ok},
        {"other suite", sh_body(versions + share, "1302"), Error::ProtocolViolation},
        {"tls 1.2", sh_body(ext(kExtSupportedVersions, "0303") + share), Error::ProtocolViolation},
        {"versions too long", sh_body(ext(kExtSupportedVersions, "030400") + share),
         Error::ProtocolViolation},
        {"no versions", sh_body(share), Error::ProtocolViolation},
        {"no share", sh_body(versions), Error::ProtocolViolation},
        {"retry-request style share", sh_body(versions + ext(kExtKeyShare, "001d")),
         Error::ProtocolViolation},
        {"other group", sh_body(versions + ext(kExtKeyShare, "00170020" + kKey)),
         Error::ProtocolViolation},
        {"share with trailing byte",
         sh_body(versions + ext(kExtKeyShare, "001d0020" + kKey + "00")), Error::ProtocolViolation},
        {"psk of 3 bytes", sh_body(versions + share + ext(kExtPreSharedKey, "000000")),
         Error::ProtocolViolation},
        {"repeated extension", sh_body(versions + share + versions), Error::ProtocolViolation},
    };
    for (const Case& c : cases) {
        ServerHello sh;
        EXPECT_EQ(server_hello_read(span(c.body), &sh), c.want) << c.name;
    }
}

TEST(EncryptedExtensions, RoundTripAndRejections) {
    auto tp = unhex("0104800075300f04c1c1c1c1");
    struct Variant {
        ByteSpan alpn;
        bool early;
    };
    static const std::string h3 = "h3";
    // ALPN and early data are both optional in this message, so the variants run from neither,
    // through ALPN alone, to both.
    Variant variants[] = {{ByteSpan(), false}, {span(h3), false}, {span(h3), true}};
    for (const Variant& v : variants) {
        ByteBuffer b;
        ASSERT_EQ(encrypted_extensions_write(b, span(tp), v.alpn, v.early), Error::Ok);
        HandshakeMessage h = frame_of(b);
        EXPECT_EQ(h.type, 8);
        EncryptedExtensions ee;
        ASSERT_EQ(encrypted_extensions_read(h.body, &ee), Error::Ok);
        EXPECT_EQ(bytes(ee.transport_parameters), tp);
        // A missing ALPN must come back as a cleared flag with an empty span, so the caller can
        // tell that the server chose no protocol.
        EXPECT_EQ(ee.has_alpn, !v.alpn.empty());
        EXPECT_EQ(hex(ee.alpn), v.alpn.empty() ? "" : "6833");
        EXPECT_EQ(ee.early_data, v.early);
        for (size_t n = 0; n < h.body.len; n++)
            EXPECT_EQ(encrypted_extensions_read(h.body.sub(0, n), &ee), Error::ProtocolViolation);
    }
    // The extension is present but empty. The reader requires it to be there and leaves the
    // parameters inside to others, so this is the smallest accepted block.
    const std::string tpx = ext(kExtQuicTransportParameters, "");
    // The ALPN rows hold the server to exactly one name: two names, an empty name and a list
    // length that does not match its content are each refused.
    struct Case {
        const char* name;
        std::string exts;
        Error want;
    } cases[] = {
        {"tp only", tpx, Error::Ok},
        {"no tp", ext(kExtAlpn, "0003026833"), Error::ProtocolViolation},
        {"two alpn names", tpx + ext(kExtAlpn, "00060268330268ff"), Error::ProtocolViolation},
        {"empty alpn name", tpx + ext(kExtAlpn, "000100"), Error::ProtocolViolation},
        {"alpn list short", tpx + ext(kExtAlpn, "0002026833"), Error::ProtocolViolation},
        {"early data with a body", tpx + ext(kExtEarlyData, "00"), Error::ProtocolViolation},
        {"repeated tp", tpx + tpx, Error::ProtocolViolation},
        {"unknown skipped", ext(0x0f0f, "01") + tpx, Error::Ok},
    };
    for (const Case& c : cases) {
        // The body is nothing but the extension block behind its two-byte length. For tpx alone
        // that is "0004" and four bytes of type and length.
        auto body = unhex(len_prefixed(2, c.exts));
        EncryptedExtensions ee;
        EXPECT_EQ(encrypted_extensions_read(span(body), &ee), c.want) << c.name;
    }
}

TEST(Certificate, RoundTripAndRejections) {
    auto a = unhex("3082aaaa01"), b2 = unhex("3082bbbb0202"), c = unhex("03");
    ByteSpan chain[] = {span(a), span(b2), span(c)};
    // A chain of none is written and read without error and gives an empty leaf. With three
    // certificates the reader returns only the first, so the order of the chain matters to the
    // caller.
    for (size_t n : {0u, 1u, 3u}) {
        ByteBuffer b;
        ASSERT_EQ(certificate_write(b, chain, n), Error::Ok);
        HandshakeMessage h = frame_of(b);
        EXPECT_EQ(h.type, 11);
        ByteSpan leaf;
        ASSERT_EQ(certificate_read(h.body, &leaf), Error::Ok);
        EXPECT_EQ(hex(leaf), n ? "3082aaaa01" : "");
        for (size_t cut = 0; cut < h.body.len; cut++)
            EXPECT_EQ(certificate_read(h.body.sub(0, cut), &leaf), Error::ProtocolViolation) << cut;
    }
    // In "context kept out", 02 is the context length, 0102 the context and 000008 the list
    // length: three bytes of certificate length, three of certificate and two of extension length.
    // In "list past the end" the list claims 10 bytes (0a) while 9 are left.
    struct Case {
        const char* name;
        const char* body;
        Error want;
    } cases[] = {
        {"context kept out", "0201020000080000030102030000", Error::Ok},
        {"list past the end", "0000000a000003010203000000", Error::ProtocolViolation},
        {"bytes after the list", "0000000800000301020300000000", Error::ProtocolViolation},
        {"leaf without extensions", "00000006000003010203", Error::ProtocolViolation},
        {"context past the end", "05", Error::ProtocolViolation},
    };
    for (const Case& tc : cases) {
        auto body = unhex(tc.body);
        ByteSpan leaf;
        EXPECT_EQ(certificate_read(span(body), &leaf), tc.want) << tc.name;
    }
    ByteBuffer b;
    ByteSpan empty[] = {ByteSpan()};
    // An empty certificate could not be told from no certificate when read back, so the writer
    // refuses it and adds nothing to the buffer.
    EXPECT_EQ(certificate_write(b, empty, 1), Error::Malformed);
    EXPECT_EQ(b.len, 0u);
}

// The values r and s are fixed 32-byte numbers on both sides of the call but DER integers on the
// wire. Writing drops leading zeros and adds one zero when the top bit is set; reading must
// restore the full 32 bytes.
TEST(CertificateVerify, RoundTripsMinimalDer) {
    struct Case {
        const char* r;
        const char* s;
        // Two bytes of sequence header plus two of header for each integer. The first case gives 2
        // + 34 + 34 = 70. With both top bits set, each integer grows by one byte, giving 72. In
        // the third, r shrinks to 30 bytes and s is 31 plus a zero, so 2 + 32 + 34 = 68. Zero
        // still takes one byte, so the last is 2 + 3 + 3 = 8.
        size_t sig_len;
    } cases[] = {
        {"7f"
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "01"
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         70},
        {"80"
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "ff"
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         72},
        {"0000"
         "02030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00"
         "8102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         68},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000001", 8},
    };
    for (const Case& c : cases) {
        auto r = unhex(c.r), s = unhex(c.s);
        ByteBuffer b;
        ASSERT_EQ(certificate_verify_write(b, r.data(), s.data()), Error::Ok);
        HandshakeMessage h = frame_of(b);
        EXPECT_EQ(h.type, 15);
        CertificateVerify cv;
        ASSERT_EQ(certificate_verify_read(h.body, &cv), Error::Ok) << hex(b);
        EXPECT_EQ(cv.signature.len, c.sig_len) << c.r;
        EXPECT_EQ(hex(ByteSpan(cv.r, 32)), c.r);
        EXPECT_EQ(hex(ByteSpan(cv.s, 32)), c.s);
        // This reader answers Truncated for a short body, unlike the readers above. The
        // signature's length is checked before the DER inside it, so a cut never shows up as an
        // encoding error.
        for (size_t n = 0; n < h.body.len; n++)
            EXPECT_EQ(certificate_verify_read(h.body.sub(0, n), &cv), Error::Truncated) << n;
    }
}

TEST(CertificateVerify, RejectionTable) {
    // 32 bytes whose first is 0x11. The rows put 00 or 01 in front to get a 33-byte integer, which
    // is accepted only when the extra byte is zero.
    const std::string r32 = "11" + std::string(62, '2');
    // Adds the signature scheme 0403 and a correct outer length, so a row using it fails, if it
    // does, because of the DER it contains or the bytes put after it.
    auto sig = [](const std::string& der) { return "0403" + len_prefixed(2, der); };
    // Three errors are kept apart: InvalidEncoding for bad DER, EncodingError for another scheme
    // or bytes after the signature, and Truncated when the body ends early. The accepted row is a
    // sequence of length 06 with two three-byte integers, each 02 01 01.
    struct Case {
        const char* name;
        std::string body;
        Error want;
    } cases[] = {
        {"accepted", sig("3006020101020101"), Error::Ok},
        {"33-byte integer with zero", sig("3026022100" + r32 + "020101"), Error::Ok},
        {"33-byte integer without zero", sig("3026022101" + r32 + "020101"),
         Error::InvalidEncoding},
        {"34-byte integer", sig("302702220000" + r32 + "020101"), Error::InvalidEncoding},
        {"empty integer", sig("30050200020101"), Error::InvalidEncoding},
        {"not a sequence", sig("3106020101020101"), Error::InvalidEncoding},
        {"sequence length off", sig("3007020101020101"), Error::InvalidEncoding},
        {"two-byte der length", sig("3081060201010201010000"), Error::InvalidEncoding},
        {"wrong integer tag", sig("3006030101020101"), Error::InvalidEncoding},
        {"one integer", sig("3003020101"), Error::InvalidEncoding},
        {"bytes after s", sig("300702010102010100"), Error::InvalidEncoding},
        {"other scheme", "0804" + len_prefixed(2, "3006020101020101"), Error::EncodingError},
        {"bytes after the signature", sig("3006020101020101") + "00", Error::EncodingError},
        {"one byte", "04", Error::Truncated},
        {"signature past the end", "04030010", Error::Truncated},
    };
    for (const Case& c : cases) {
        auto body = unhex(c.body);
        CertificateVerify cv;
        EXPECT_EQ(certificate_verify_read(span(body), &cv), c.want) << c.name;
    }
}

TEST(Finished, ExactlyThirtyTwoBytes) {
    std::vector<uint8_t> vd(32, 0x42);
    ByteBuffer b;
    ASSERT_EQ(finished_write(b, span(vd)), Error::Ok);
    HandshakeMessage h = frame_of(b);
    EXPECT_EQ(h.type, 20);
    ByteSpan back;
    ASSERT_EQ(finished_read(h.body, &back), Error::Ok);
    EXPECT_EQ(bytes(back), vd);
    // Tries one byte too few here and one too many below, since the length is fixed by the hash
    // and has no field of its own in the message.
    EXPECT_EQ(finished_read(h.body.sub(0, 31), &back), Error::ProtocolViolation);
    std::vector<uint8_t> longer(33, 1);
    EXPECT_EQ(finished_read(span(longer), &back), Error::ProtocolViolation);
    // The writer holds to the same length as the reader but answers Malformed, the error the
    // writers in these tests give for bad arguments.
    EXPECT_EQ(finished_write(b, span(longer)), Error::Malformed);
}

TEST(NewSessionTicket, RoundTripAndRejections) {
    auto nonce = unhex("0001");
    // 4096 bytes is the longest ticket allowed. The table and the writer checks at the end use
    // 4097 to test the other side of that limit.
    std::vector<uint8_t> ticket(4096, 0x7a);
    auto exts = unhex("fafa0000");
    struct Variant {
        ByteSpan extensions;
        bool early;
    } variants[] = {{ByteSpan(), false}, {ByteSpan(), true}, {span(exts), true}};
    for (const Variant& v : variants) {
        ByteBuffer b;
        // The early data size is passed in each variant, but v.early decides whether it is
        // written. Without it the reader must report no limit and a size of 0.
        ASSERT_EQ(new_session_ticket_write(b, 7200, 0x01020304, span(nonce), span(ticket),
                                           v.extensions, v.early, 0xffffffff),
                  Error::Ok);
        HandshakeMessage h = frame_of(b);
        EXPECT_EQ(h.type, 4);
        NewSessionTicket t;
        ASSERT_EQ(new_session_ticket_read(h.body, &t), Error::Ok);
        EXPECT_EQ(t.lifetime, 7200u);
        EXPECT_EQ(t.age_add, 0x01020304u);
        EXPECT_EQ(bytes(t.nonce), nonce);
        EXPECT_EQ(bytes(t.ticket), ticket);
        EXPECT_EQ(t.has_max_early_data, v.early);
        EXPECT_EQ(t.max_early_data_size, v.early ? 0xffffffffu : 0u);
        // The step is 1 near the two ends, where the length fields and the extensions lie, and 97
        // in between, where a cut only falls at another point inside the long ticket.
        for (size_t n = 0; n < h.body.len; n += (n < 20 || n > h.body.len - 20) ? 1 : 97)
            EXPECT_EQ(new_session_ticket_read(h.body.sub(0, n), &t), Error::ProtocolViolation);
    }
    // Starts with a lifetime of 7200 (1c20), an age_add of 1 and an empty nonce. Only the ticket
    // and the extensions vary between rows.
    auto nst = [](const std::string& ticket_hex, const std::string& exts_hex) {
        return unhex("00001c20"
                     "00000001"
                     "00" +
                     len_prefixed(2, ticket_hex) + len_prefixed(2, exts_hex));
    };
    // Two hex digits make one byte, hence the factor 2. This ticket is one byte over the limit.
    const std::string big_ticket(2 * 4097, 'a');
    const std::string big_ext = ext(0x1111, std::string(2 * 4093, 'b')); // 4097 bytes
    // The last row shows the valid form of the early data extension, a four-byte size, here 0x400
    // or 1024. The row with three bytes is refused, and so is a repeated type, even one the reader
    // does not know.
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        Error want;
    } cases[] = {
        {"accepted", nst("01", ""), Error::Ok},
        {"empty ticket", nst("", ""), Error::ProtocolViolation},
        {"ticket over 4096", nst(big_ticket, ""), Error::ProtocolViolation},
        {"extensions over 4096", nst("01", big_ext), Error::ProtocolViolation},
        {"early data of 3 bytes", nst("01", ext(kExtEarlyData, "000000")),
         Error::ProtocolViolation},
        {"repeated extension", nst("01", ext(0x2222, "") + ext(0x2222, "")),
         Error::ProtocolViolation},
        {"unknown skipped", nst("01", ext(0x2222, "00") + ext(kExtEarlyData, "00000400")),
         Error::Ok},
    };
    for (const Case& c : cases) {
        NewSessionTicket t;
        EXPECT_EQ(new_session_ticket_read(span(c.body), &t), c.want) << c.name;
    }
    ByteBuffer b;
    // The writer refuses an empty ticket and one that is too long, the same bounds the reader
    // keeps, so it cannot produce a ticket message the reader would reject for its size.
    EXPECT_EQ(new_session_ticket_write(b, 1, 1, span(nonce), ByteSpan(), ByteSpan(), false, 0),
              Error::Malformed);
    std::vector<uint8_t> too_big(4097, 1);
    EXPECT_EQ(new_session_ticket_write(b, 1, 1, span(nonce), span(too_big), ByteSpan(), false, 0),
              Error::Malformed);
    // Both refusals must leave the buffer empty, with no header of an unfinished message in it.
    EXPECT_EQ(b.len, 0u);
}
