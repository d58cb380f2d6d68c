/*
 * Tests reading and writing of QUIC packet headers, largely against the packets published in RFC
 * 9001. long_header_read and short_header_read locate the connection IDs and the packet number,
 * while routable_prefix_read takes only what is needed to route a datagram and accepts versions
 * the full reader refuses. The writers are compared byte for byte and must leave the buffer's
 * length unchanged when they refuse. Retry packets are built with a tag callback: one test
 * callback records what it is given, and another computes the real integrity tag.
 */
#include "quic/header.h"
#include "quic/protection.h"
#include "quic/stateless.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk_test;

namespace {

// RFC 9001 Appendix A.3: the server's protected Initial packet.
const char* kServerInitial = "cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
                             "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
                             "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
                             "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
                             "2158407dd074ee";

// RFC 9001 Appendix A.4: a Retry answering the client's Initial.
const char* kRetry = "ff000000010008f067a5502a4262b574 6f6b656e04a265ba2eff4d829058fb3f"
                     "0f2496ba";

// RFC 9001 Appendix A.2: the client's Initial header (protected form), padded
// out to its 1200 bytes.
std::vector<uint8_t> client_initial() {
    // The header takes 18 bytes and its Length field, 449e, is a two-byte varint for 1182, so the
    // packet ends at byte 1200. The filler only has to be present, since reading the header does
    // not decrypt anything.
    auto b = unhex("c000000001088394c8f03e5157080000449e7b9aec34");
    b.resize(1200, 0x5a);
    return b;
}

} // namespace

// For packets with a Length field, pn_offset plus payload_length is the end of the packet. The sum
// is checked against the known size because it catches an error in either value.
TEST(LongHeader, ReadsRfc9001Packets) {
    auto ci = client_initial();
    LongHeader h;
    ASSERT_EQ(long_header_read(span(ci), &h), Error::Ok);
    EXPECT_EQ(h.type, LongPacketType::Initial);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(hex(h.dcid), "8394c8f03e515708");
    EXPECT_TRUE(h.scid.empty());
    EXPECT_TRUE(h.token.empty());
    EXPECT_EQ(h.payload_length, 1182u);
    EXPECT_EQ(h.pn_offset, 18u);
    EXPECT_EQ(h.pn_offset + h.payload_length, 1200u);

    auto si = unhex(kServerInitial);
    // The same LongHeader is reused on purpose: it still holds the client's 8-byte DCID, so the
    // empty DCID expected next shows that the reader overwrites old fields.
    ASSERT_EQ(long_header_read(span(si), &h), Error::Ok);
    EXPECT_EQ(h.type, LongPacketType::Initial);
    EXPECT_TRUE(h.dcid.empty());
    EXPECT_EQ(hex(h.scid), "f067a5502a4262b5");
    EXPECT_EQ(h.payload_length, 0x75u);
    EXPECT_EQ(h.pn_offset, 18u);
    EXPECT_EQ(h.pn_offset + h.payload_length, si.size());

    auto retry = unhex(kRetry);
    ASSERT_EQ(long_header_read(span(retry), &h), Error::Ok);
    EXPECT_EQ(h.type, LongPacketType::Retry);
    EXPECT_TRUE(h.dcid.empty());
    EXPECT_EQ(hex(h.scid), "f067a5502a4262b5");
    // A Retry has no token length. The token is what remains between the header and the last 16
    // bytes: 36 - 15 - 16 = 5 bytes here.
    EXPECT_EQ(hex(h.token), hex(span(std::string("token"))));
    EXPECT_EQ(hex(h.retry_tag), "04a265ba2eff4d829058fb3f0f2496ba");
}

TEST(LongHeader, CoalescedPacketEndsAtItsLength) {
    auto si = unhex(kServerInitial);
    auto d = si;
    // Appends the start of a Handshake packet whose Length claims 256 bytes that do not follow.
    // Reading the first packet must not depend on what comes after it.
    d.insert(d.end(), {0xe0, 0, 0, 0, 1, 0, 0, 0x41, 0x00});
    LongHeader h;
    ASSERT_EQ(long_header_read(span(d), &h), Error::Ok);
    EXPECT_EQ(h.pn_offset + h.payload_length, si.size());
}

// The Length field promises bytes up to the end of these packets, so a cut anywhere, even inside
// the payload, leaves less than promised.
TEST(LongHeader, EveryTruncationOfAValidPacketIsTruncated) {
    for (const auto& pkt : {unhex(kServerInitial), client_initial()}) {
        for (size_t n = 0; n < pkt.size(); n++) {
            LongHeader h;
            ASSERT_EQ(long_header_read(ByteSpan(pkt.data(), n), &h), Error::Truncated)
                << "cut at " << n;
        }
    }
    // A Retry fills its datagram: only cuts into the header or the 16-byte
    // tag are detectable; a longer cut reads as a shorter token.
    auto retry = unhex(kRetry);
    // The header is 15 bytes: first byte, 4 of version, two ID lengths and the 8-byte SCID. With
    // the 16-byte tag, anything under 31 bytes is too short even for an empty token.
    for (size_t n = 0; n < 15 + 16; n++) {
        LongHeader h;
        ASSERT_EQ(long_header_read(ByteSpan(retry.data(), n), &h), Error::Truncated) << n;
    }
}

// Separates input that ends too early, which is Truncated, from input that breaks a rule, which is
// Malformed. Two rows mark the Length limit: with 4 bytes left, a Length of 4 is accepted and one
// of 5 is not. IDs of 0x15, or 21 bytes, exceed the limit of 20.
TEST(LongHeader, RejectsBadForms) {
    struct Case {
        const char* hex;
        Error want;
    } cases[] = {
        {"c0000000010000", Error::Truncated},       // Initial without token length
        {"80000000010000000100", Error::Malformed}, // fixed bit clear
        {"bf000000000000", Error::Malformed},       // fixed bit clear, version 0
        {"c0000000020000000100", Error::UnknownVersion},
        {"c0000000000000000100", Error::UnknownVersion}, // Version Negotiation
        {"e00000000115"
         "000000000000000000000000000000000000000000"
         "00 00",
         Error::Malformed},
        {"e0000000010015"
         "000000000000000000000000000000000000000000"
         "00",
         Error::Malformed},
        {"e0000000010000 05 00000000", Error::Truncated}, // Length 5 > 4 bytes left
        {"e0000000010000 04 00000000", Error::Ok},
        {"e0000000010000 4004 00000000", Error::Ok}, // two-byte Length
        {"e0000000010000 40", Error::Truncated},
        {"f0000000010000 000102030405060708090a0b0c0d0e", Error::Truncated}, // 15-byte tag
    };
    for (const Case& c : cases) {
        auto b = unhex(c.hex);
        LongHeader h;
        EXPECT_EQ(long_header_read(span(b), &h), c.want) << c.hex;
    }
}

// A short header does not carry the length of its DCID, so the caller has to supply it. The same
// bytes give pn_offset 1 with length 0 and pn_offset 5 with length 4.
TEST(ShortHeader, ReadsRfc9001Packet) {
    auto p = unhex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
    ShortHeader h;
    ASSERT_EQ(short_header_read(span(p), 0, &h), Error::Ok);
    EXPECT_EQ(h.pn_offset, 1u);
    EXPECT_TRUE(h.dcid.empty());
    ASSERT_EQ(short_header_read(span(p), 4, &h), Error::Ok);
    EXPECT_EQ(hex(h.dcid), "fe418965");
    EXPECT_EQ(h.pn_offset, 5u);
    // The packet is 21 bytes long, so a 21-byte ID after the first byte would need 22.
    EXPECT_EQ(short_header_read(span(p), 21, &h), Error::Truncated);
    EXPECT_EQ(short_header_read(ByteSpan(), 0, &h), Error::Truncated);
    // 0x0c lacks the fixed bit 0x40. The next input, 0xcc, has it but also has 0x80, which marks a
    // long header.
    auto no_fixed = unhex("0c00");
    EXPECT_EQ(short_header_read(span(no_fixed), 0, &h), Error::Malformed);
    auto long_form = unhex("cc00");
    EXPECT_EQ(short_header_read(span(long_form), 0, &h), Error::Malformed);
}

// This reader stops after the connection IDs, and for a version 1 Initial after the token, so no
// payload has to follow. In this table short input gives Malformed, where long_header_read would
// report Truncated.
TEST(RoutablePrefix, Table) {
    struct Case {
        const char* hex;
        Error want;
        // is_initial is set only for version 1. The row with first byte c0 and version 2 is long
        // but not Initial, and its token bytes are left unread because another version may lay
        // them out differently.
        bool is_long, is_initial;
        uint32_t version;
        // Expected values in hex. Short headers expect an empty dcid, as the ID's length is not on
        // the wire.
        const char *dcid, *scid, *token;
    } cases[] = {
        {"40", Error::Ok, false, false, 0, "", "", ""},
        {"7f0102030405", Error::Ok, false, false, 0, "", "", ""},
        {"", Error::Malformed},
        {"3f", Error::Malformed},
        {"00", Error::Malformed},
        {"80000000000000", Error::Malformed}, // fixed bit clear, version 0
        {"bf00000001000000", Error::Malformed},
        {"c00000000101aa", Error::Malformed}, // no SCID length byte
        {"c000000001", Error::Malformed},     // shorter than 7
        // Initial ending right after the SCID: the token length is missing.
        {"c00000000101aa01bb", Error::Malformed},
        // The same bytes as a Handshake header parse.
        {"e00000000101aa01bb", Error::Ok, true, false, 1, "aa", "bb", ""},
        {"c00000000101aa01bb00", Error::Ok, true, true, 1, "aa", "bb", ""},
        {"c30000000101aa01bb03010203ffff", Error::Ok, true, true, 1, "aa", "bb", "010203"},
        {"c00000000101aa01bb04010203", Error::Malformed}, // token runs past the end
        {"c00000000101aa01bb40", Error::Malformed},       // token length cut
        {"c00000000201aa01bb03010203", Error::Ok, true, false, 2, "aa", "bb", ""},
        {"c0000000000001bb00000001", Error::Ok, true, false, 0, "", "bb", ""},
        {"f00000000100010274", Error::Ok, true, false, 1, "", "02", ""},
        {"c00000000115"
         "000000000000000000000000000000000000000000"
         "0000",
         Error::Malformed},
        {"c0000000010015"
         "000000000000000000000000000000000000000000"
         "00",
         Error::Malformed},
    };
    for (const Case& c : cases) {
        auto b = unhex(c.hex);
        RoutablePrefix p;
        ASSERT_EQ(routable_prefix_read(span(b), &p), c.want) << c.hex;
        // Rows that expect an error leave the three strings null, and comparing a std::string with
        // a null pointer is undefined, so they must be skipped here.
        if (c.want != Error::Ok) continue;
        EXPECT_EQ(p.is_long, c.is_long) << c.hex;
        EXPECT_EQ(p.is_initial, c.is_initial) << c.hex;
        EXPECT_EQ(p.version, c.version) << c.hex;
        EXPECT_EQ(hex(p.dcid), c.dcid) << c.hex;
        EXPECT_EQ(hex(p.scid), c.scid) << c.hex;
        EXPECT_EQ(hex(p.token), c.token) << c.hex;
    }
    auto ci = client_initial();
    RoutablePrefix p;
    ASSERT_EQ(routable_prefix_read(span(ci), &p), Error::Ok);
    EXPECT_TRUE(p.is_initial);
    EXPECT_EQ(hex(p.dcid), "8394c8f03e515708");
}

// The payload size passed in excludes the packet number and the tag; the writer adds both to form
// the Length field. Here 4 + 1162 + 16 = 1182, written as 449e. The low two bits of the first byte
// hold the packet number length minus one, which gives c3.
TEST(HeaderWriter, ReproducesRfc9001Headers) {
    auto dcid = unhex("8394c8f03e515708");
    auto scid = unhex("f067a5502a4262b5");
    ByteBuffer b;
    uint64_t pn_offset = 0;
    ASSERT_EQ(long_header_write(b, LongPacketType::Initial, span(dcid), ByteSpan(), ByteSpan(), 4,
                                2, 1162, &pn_offset),
              Error::Ok);
    EXPECT_EQ(hex(b), "c300000001088394c8f03e5157080000449e00000002");
    EXPECT_EQ(pn_offset, 18u);

    ByteBuffer s;
    ASSERT_EQ(long_header_write(s, LongPacketType::Initial, ByteSpan(), span(scid), ByteSpan(), 2,
                                1, 117 - 2 - 16, &pn_offset),
              Error::Ok);
    EXPECT_EQ(hex(s), "c1000000010008f067a5502a4262b50040750001");

    ByteBuffer h;
    ASSERT_EQ(long_header_write(h, LongPacketType::Handshake, span(dcid), span(scid), ByteSpan(), 1,
                                7, 20, &pn_offset),
              Error::Ok);
    // The Length of 1 + 20 + 16 = 37 fits one byte, 25, and the final 07 is the packet number.
    EXPECT_EQ(hex(h), "e000000001088394c8f03e51570808f067a5502a4262b52507");
    LongHeader back;
    // Length promises 1 + 20 + 16 bytes that are not there.
    ASSERT_EQ(long_header_read(h.span(), &back), Error::Truncated);

    ByteBuffer t;
    auto token = unhex("0102");
    ASSERT_EQ(long_header_write(t, LongPacketType::ZeroRtt, span(dcid), span(scid), ByteSpan(), 1,
                                0, 0, &pn_offset),
              Error::Ok);
    EXPECT_EQ(t.data[0], 0xd0);
    // The four refused calls below must leave the buffer at this length. They try a token on a
    // packet that is not an Initial, a Retry, a 5-byte packet number, and a payload too large for
    // a varint.
    size_t len = t.len;
    EXPECT_EQ(long_header_write(t, LongPacketType::Handshake, span(dcid), span(scid), span(token),
                                1, 0, 0, &pn_offset),
              Error::Malformed);
    EXPECT_EQ(long_header_write(t, LongPacketType::Retry, span(dcid), span(scid), ByteSpan(), 1, 0,
                                0, &pn_offset),
              Error::Malformed);
    EXPECT_EQ(long_header_write(t, LongPacketType::Initial, span(dcid), span(scid), ByteSpan(), 5,
                                0, 0, &pn_offset),
              Error::Malformed);
    EXPECT_EQ(long_header_write(t, LongPacketType::Initial, span(dcid), span(scid), ByteSpan(), 1,
                                0, uint64_t(1) << 62, &pn_offset),
              Error::TooLarge);
    EXPECT_EQ(t.len, len);

    ByteBuffer sh;
    // Only the low bytes of the packet number are written: 654360564 is 0x2700bff4, and three
    // bytes of it are 00bff4. The first byte is 0x40 plus 3 - 1.
    ASSERT_EQ(short_header_write(sh, ByteSpan(), false, 3, 654360564, &pn_offset), Error::Ok);
    EXPECT_EQ(hex(sh), "4200bff4");
    EXPECT_EQ(pn_offset, 1u);
    ByteBuffer sk;
    // The true argument sets the key phase bit 0x04, giving 0x44. Packet number 0x1ff is cut to
    // its last byte, ff.
    ASSERT_EQ(short_header_write(sk, span(dcid), true, 1, 0x1ff, &pn_offset), Error::Ok);
    EXPECT_EQ(hex(sk), "448394c8f03e515708ff");
}

TEST(HeaderWriter, InitialWithTokenRoundTrips) {
    auto dcid = unhex("0001020304050607");
    auto scid = unhex("aabb");
    // 100 bytes are too many for a one-byte varint, so this also exercises a two-byte token
    // length.
    std::vector<uint8_t> token(100, 0x77);
    ByteBuffer b;
    uint64_t pn_offset;
    ASSERT_EQ(long_header_write(b, LongPacketType::Initial, span(dcid), span(scid), span(token), 2,
                                0x1234, 1000, &pn_offset),
              Error::Ok);
    const size_t header = b.len;
    std::vector<uint8_t> pkt(b.data, b.data + b.len);
    // The writer's output already ends with the 2-byte packet number. Taking those 2 bytes off
    // gives pn_offset, and adding 2 + 1000 + 16 gives the full packet, matching the payload_length
    // of 1018.
    pkt.resize(header - 2 + 1000 + 2 + 16, 0);
    LongHeader h;
    ASSERT_EQ(long_header_read(span(pkt), &h), Error::Ok);
    EXPECT_EQ(h.type, LongPacketType::Initial);
    EXPECT_EQ(bytes(h.dcid), dcid);
    EXPECT_EQ(bytes(h.scid), scid);
    EXPECT_EQ(bytes(h.token), token);
    EXPECT_EQ(h.payload_length, 1018u);
    EXPECT_EQ(h.pn_offset, pn_offset);
    EXPECT_EQ(h.first_byte, 0xc1);
}

// The smallest form is 11 bytes: first byte, version 0, two empty ID lengths and one supported
// version, 1.
TEST(VersionNegotiation, Layout) {
    ByteBuffer b;
    ASSERT_EQ(version_negotiation_write(b, ByteSpan(), ByteSpan()), Error::Ok);
    EXPECT_EQ(hex(b), "c0"
                      "00000000"
                      "00"
                      "00"
                      "00000001");
    EXPECT_EQ(b.len, 11u);
    ByteBuffer s;
    auto a = unhex("0102030405060708");
    auto c = unhex("aabbcc");
    // The IDs come out in the opposite order to the arguments: the second is written first as the
    // DCID and the first follows as the SCID. Swapping them at a call site would still give a
    // well-formed packet, only with the wrong addresses.
    ASSERT_EQ(version_negotiation_write(s, span(a), span(c)), Error::Ok);
    EXPECT_EQ(hex(s), "c00000000003aabbcc08010203040506070800000001");
    std::vector<uint8_t> big(21, 1);
    // Both IDs are tried with 21 bytes, one after the other, so that the limit is checked for each
    // argument.
    EXPECT_EQ(version_negotiation_write(s, span(big), span(c)), Error::Malformed);
    EXPECT_EQ(version_negotiation_write(s, span(c), span(big)), Error::Malformed);
}

namespace {

// Passed through the callback's untyped context pointer. It returns the pseudo-packet to the test
// and lets the test choose the result the callback reports.
struct TagCapture {
    std::vector<uint8_t> pseudo;
    Error result = Error::Ok;
};

// Stands in for the tag computation. It copies the pseudo-packet, so the test can read it after
// retry_write has returned, and fills in a0 to af, which are easy to spot at the end of the
// packet.
Error capture_tag(ByteSpan pseudo, uint8_t tag[16], void* ctx) {
    auto* c = static_cast<TagCapture*>(ctx);
    c->pseudo = bytes(pseudo);
    for (int i = 0; i < 16; i++)
        tag[i] = uint8_t(0xa0 + i);
    return c->result;
}

} // namespace

TEST(Retry, WritesPacketAndPseudoPacket) {
    auto odcid = unhex("8394c8f03e515708");
    auto scid = unhex("f067a5502a4262b5");
    ByteBuffer b;
    TagCapture cap;
    ASSERT_EQ(retry_write(b, span(odcid), ByteSpan(), span(scid), span(std::string("token")),
                          capture_tag, &cap),
              Error::Ok);
    EXPECT_EQ(hex(b), "f0000000010008f067a5502a4262b5746f6b656e"
                      "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    // The pseudo-packet is the original DCID with its length byte in front, then the Retry up to
    // but not including the tag. The original DCID appears nowhere in the packet itself.
    EXPECT_EQ(hex(span(cap.pseudo)), "088394c8f03e515708f0000000010008f067a5502a4262b5746f6b656e");
    LongHeader h;
    ASSERT_EQ(long_header_read(b.span(), &h), Error::Ok);
    EXPECT_EQ(h.type, LongPacketType::Retry);
    EXPECT_EQ(hex(h.token), "746f6b656e");

    // The pseudo-packet of the RFC 9001 Retry, as a client rebuilds it.
    auto retry = unhex(kRetry);
    // The result differs from the one above only in the byte ff against f0. The low four bits are
    // unused in a Retry but are covered by the tag, so a client must keep them as received.
    ByteBuffer pseudo;
    ASSERT_EQ(
        retry_pseudo_packet_write(pseudo, span(odcid), ByteSpan(retry.data(), retry.size() - 16)),
        Error::Ok);
    EXPECT_EQ(hex(pseudo), "088394c8f03e515708ff000000010008f067a5502a4262b5746f6b656e");
}

// The accepted lengths are 8 to 20 bytes for the original DCID, 0 to 20 for the client's ID and 1
// to 20 for the server's, with a token that is not empty. Each refused row breaks one of these
// limits.
TEST(Retry, ChecksArgumentsAndRollsBack) {
    std::vector<uint8_t> id7(7, 1), id8(8, 1), id20(20, 2), id21(21, 3);
    // A named string is needed here: the span is stored in the table and used in later statements,
    // when a temporary would already be gone.
    const std::string t = "t";
    auto tok = span(t);
    TagCapture cap;
    ByteBuffer b;
    buffer_push(b, 0x99);
    struct Case {
        ByteSpan odcid, cscid, sscid, token;
        Error want;
    } cases[] = {
        {span(id7), ByteSpan(), span(id8), tok, Error::Malformed},
        {span(id21), ByteSpan(), span(id8), tok, Error::Malformed},
        {span(id8), span(id21), span(id8), tok, Error::Malformed},
        {span(id8), ByteSpan(), ByteSpan(), tok, Error::Malformed},
        {span(id8), ByteSpan(), span(id21), tok, Error::Malformed},
        {span(id8), ByteSpan(), span(id8), ByteSpan(), Error::Malformed},
        {span(id20), span(id20), span(id20), tok, Error::Ok},
    };
    for (const Case& c : cases) {
        // Taken again for each row, because the accepted one adds a packet to the same buffer.
        size_t before = b.len;
        EXPECT_EQ(retry_write(b, c.odcid, c.cscid, c.sscid, c.token, capture_tag, &cap), c.want);
        if (c.want != Error::Ok) {
            EXPECT_EQ(b.len, before);
        }
    }
    // A failing tag computation leaves nothing behind.
    size_t before = b.len;
    // The tag is computed over the packet's contents, so this failure comes late and tests that
    // bytes added before it are removed again.
    cap.result = Error::CryptoError;
    EXPECT_EQ(retry_write(b, span(id8), ByteSpan(), span(id8), tok, capture_tag, &cap),
              Error::CryptoError);
    EXPECT_EQ(b.len, before);
}

namespace {

// The real tag: the packet-protection layer's AES-128-GCM over the
// pseudo-packet that retry_write hands over.
Error sealed_tag(ByteSpan pseudo, uint8_t tag[16], void*) {
    // Splits the pseudo-packet back into the two arguments the protection layer expects. With a
    // first byte of 08, the ID is bytes 1 to 8 and the Retry without its tag starts at byte 9.
    ByteSpan odcid = pseudo.sub(1, pseudo[0]);
    return retry_integrity_tag(odcid, pseudo.from(1 + odcid.len), tag);
}

} // namespace

TEST(Retry, SealedWithTheVersion1RetryKey) {
    auto odcid = unhex("8394c8f03e515708");
    auto scid = unhex("f067a5502a4262b5");
    // RFC 9001 Appendix A.4: the pseudo-packet this codec builds for the
    // published Retry yields the published tag.
    auto rfc = unhex(kRetry);
    ByteBuffer pseudo;
    ASSERT_EQ(retry_pseudo_packet_write(pseudo, span(odcid), ByteSpan(rfc.data(), rfc.size() - 16)),
              Error::Ok);
    uint8_t tag[16];
    ASSERT_EQ(sealed_tag(pseudo.span(), tag, nullptr), Error::Ok);
    EXPECT_EQ(hex(ByteSpan(tag, 16)), "04a265ba2eff4d829058fb3f0f2496ba");

    // A Retry this codec writes verifies, and only under its original DCID.
    ByteBuffer b;
    const std::string token = "token";
    ASSERT_EQ(retry_write(b, span(odcid), ByteSpan(), span(scid), span(token), sealed_tag, nullptr),
              Error::Ok);
    EXPECT_EQ(retry_integrity_verify(span(odcid), b.span()), Error::Ok);
    // Differs from the original DCID in the last byte only. The packet is unchanged, so the
    // mismatch can come only from the tag, and verification reports Dropped.
    auto other = unhex("8394c8f03e515709");
    EXPECT_EQ(retry_integrity_verify(span(other), b.span()), Error::Dropped);
}
