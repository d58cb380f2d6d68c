// QUIC packet protection against RFC 9001 Appendix A (Initial keys, the
// protected client and server Initial packets, the Retry integrity tag), and
// the failure paths: short packets, tampering, key phase mismatch.
//
// Appendix A.5 (ChaCha20-Poly1305 short header) is not reproduced as a
// packet: only AES-128-GCM is supported. Its key-derivation labels are
// checked in key_schedule_test.cpp.
#include "quic/protection.h"
#include "tests/cpp/quic/rfc9001_vectors.h"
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
using namespace velk_test::rfc9001;

namespace {

// Header, then payload, then room for the tag.
std::vector<uint8_t> build_plain(const char* header, const std::vector<uint8_t>& payload) {
    // The payload starts right after the header because sealing works in place on one buffer. The
    // resize appends kQuicTagLen zero bytes, which the authentication tag later overwrites, so
    // pkt.size() is already the final packet size.
    std::vector<uint8_t> pkt = unhex(header);
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    pkt.resize(pkt.size() + kQuicTagLen);
    return pkt;
}

// One connection's Initial keys for both directions. Each side seals with its own keys and opens
// with the peer's, so a client packet is protected and opened with client.
struct InitialKeys {
    PacketKeys client, server;
};

// Fills k through a reference and returns void, because the ASSERT macros can only be used in
// functions that return void.
void initial_keys(InitialKeys& k) {
    ASSERT_EQ(derive_initial_keys(span(unhex(kDcid)), k.client, k.server), Error::Ok);
}

} // namespace

TEST(InitialKeys, Rfc9001AppendixA1) {
    // The two secrets are checked before the keys expanded from them, so a failure shows which
    // derivation stage went wrong.
    uint8_t cs[32], ss[32];
    ASSERT_EQ(derive_initial_secrets(span(unhex(kDcid)), cs, ss), Error::Ok);
    EXPECT_EQ(hex(cs, 32), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
    EXPECT_EQ(hex(ss, 32), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");

    InitialKeys k;
    initial_keys(k);
    EXPECT_EQ(hex(k.client.key, 16), "1f369613dd76d5467730efcbe3b1a22d");
    EXPECT_EQ(hex(k.client.iv, 12), "fa044b2f42a3fd3b46fb255c");
    EXPECT_EQ(hex(k.client.hp, 16), "9f50449e04a0e810283a1e9933adedd2");
    EXPECT_EQ(hex(k.server.key, 16), "cf3a5331653c364c88f0f379b6067e37");
    EXPECT_EQ(hex(k.server.iv, 12), "0ac1493ca1905853b0bba03e");
    EXPECT_EQ(hex(k.server.hp, 16), "c206b8d9b9f0f37644430b490eeaa314");

    // The header-protection mask of the client Initial's sample.
    uint8_t mask[16];
    // The mask is one AES block over a 16-byte ciphertext sample.
    ASSERT_EQ(hp_key_encrypt_block(k.client.hp_key,
                                   unhex("d1b1c98dd7689fb8ec11d242b123dc9b").data(), mask),
              Error::Ok);
    // Only five of the 16 bytes are used: the first masks the low bits of the first header byte,
    // the next four mask up to four packet number bytes. Packet number 2 in four bytes, 00000002,
    // becomes 00000002 ^ 7b9aec36 = 7b9aec34 on the wire.
    EXPECT_EQ(hex(mask, 5), "437b9aec36");
}

TEST(Protect, ClientInitialRfc9001AppendixA2) {
    InitialKeys k;
    initial_keys(k);
    std::vector<uint8_t> payload = unhex(kClientCrypto);
    // 22 header bytes + 1162 payload bytes + 16 tag bytes make the 1200-byte datagram checked
    // below. PADDING is the frame type 0x00, so zero fill is valid frame data.
    payload.resize(1162, 0x00); // PADDING frames
    std::vector<uint8_t> pkt = build_plain(kClientHeader, payload);
    ASSERT_EQ(pkt.size(), 1200u);
    // The packet number starts at offset 18 and the header ends at 22, so it is four bytes long.
    // The 2 passed here goes into the nonce and must agree with the number already written in the
    // header.
    ASSERT_EQ(protect_packet(k.client, 2, pkt.data(), 18, 22, payload.size(), true), Error::Ok);
    EXPECT_EQ(hex(pkt), norm(kClientProtected));

    // The server opens it with the client keys.
    std::vector<uint8_t> out(pkt.size());
    OpenedPacket op;
    // A long header has no key phase bit, hence PhaseCheck::Any. The default PnReceiveState stands
    // for no packet received yet, so the expected number is 0. The result goes to out, which
    // leaves pkt free to be compared and opened again.
    ASSERT_EQ(open_packet(k.client, pkt.data(), pkt.size(), 18, true, PhaseCheck::Any,
                          PnReceiveState{}, out.data(), op),
              Error::Ok);
    EXPECT_EQ(op.pn, 2u);
    // The opened header has its mask removed, so it equals the header from before protection, not
    // the first bytes of pkt.
    EXPECT_EQ(hex(op.header.ptr, op.header.len), kClientHeader);
    EXPECT_EQ(hex(op.plaintext, op.plaintext_len), hex(payload));
    // The received bytes were not touched.
    EXPECT_EQ(hex(pkt), norm(kClientProtected));
}

TEST(Protect, ServerInitialRfc9001AppendixA3) {
    InitialKeys k;
    initial_keys(k);
    std::vector<uint8_t> payload = unhex(kServerPayload);
    std::vector<uint8_t> pkt = build_plain(kServerHeader, payload);
    // Sealing and header protection as two steps.
    ASSERT_EQ(seal_packet(k.server, 1, pkt.data(), 20, payload.size()), Error::Ok);
    // The sample starts four bytes after the packet number offset, 18 + 4 = 22, whatever the real
    // number length. With a two-byte number the payload begins at 20, so the sample skips the
    // first two ciphertext bytes.
    EXPECT_EQ(hex(pkt.data() + 22, 16), "2cd0991cd25b0aac406a5816b6394100"); // the sample
    // This must follow sealing: the mask is computed from ciphertext, and the tag authenticates
    // the header in its unmasked form.
    ASSERT_EQ(apply_header_protection(k.server.hp_key, pkt.data(), pkt.size(), 18, true),
              Error::Ok);
    EXPECT_EQ(hex(pkt), norm(kServerProtected));

    std::vector<uint8_t> out(pkt.size());
    OpenedPacket op;
    // Opening needs the keys of the sending side, here the server's.
    ASSERT_EQ(open_packet(k.server, pkt.data(), pkt.size(), 18, true, PhaseCheck::Any,
                          PnReceiveState{}, out.data(), op),
              Error::Ok);
    EXPECT_EQ(op.pn, 1u);
    EXPECT_EQ(hex(op.plaintext, op.plaintext_len), hex(payload));
    // Opened with the wrong direction's keys: dropped.
    EXPECT_EQ(open_packet(k.client, pkt.data(), pkt.size(), 18, true, PhaseCheck::Any,
                          PnReceiveState{}, out.data(), op),
              Error::Dropped);
}

TEST(Protect, AnyBitFlipIsDropped) {
    InitialKeys k;
    initial_keys(k);
    std::vector<uint8_t> good = unhex(kClientProtected);
    std::vector<uint8_t> out(good.size());
    OpenedPacket op;
    // A step of 7 is shorter than a byte and shares no factor with 8, so every byte is hit and
    // every bit position gets its turn: bits 0, 7, 14 and 21 are bit 0 and bit 7 of byte 0, bit 6
    // of byte 1 and bit 5 of byte 2.
    for (size_t bit = 0; bit < good.size() * 8; bit += 7) {
        std::vector<uint8_t> pkt = good;
        pkt[bit / 8] ^= uint8_t(1 << (bit % 8));
        // Header flips fail like payload flips, because the header is authenticated as associated
        // data. A flip inside the sample also changes the mask, and with it the packet number and
        // nonce.
        Error e = open_packet(k.client, pkt.data(), pkt.size(), 18, true, PhaseCheck::Any,
                              PnReceiveState{}, out.data(), op);
        EXPECT_EQ(e, Error::Dropped) << "bit " << bit;
    }
    // Every truncation is dropped too, never read out of bounds.
    for (size_t len = 0; len < good.size(); len += (len < 64 ? 1 : 97)) {
        // The copy holds exactly len bytes, so a memory checker can see any read past the end.
        // Lengths 0 to 64 are tried one by one since they cover the header and the end of the
        // sample at 18 + 4 + 16 = 38. At length 0 data() may be null.
        std::vector<uint8_t> pkt(good.begin(), good.begin() + std::ptrdiff_t(len));
        EXPECT_EQ(open_packet(k.client, pkt.data(), pkt.size(), 18, true, PhaseCheck::Any,
                              PnReceiveState{}, out.data(), op),
                  Error::Dropped)
            << len;
    }
}

TEST(Protect, TooShortForSampleIsTruncatedAndUntouched) {
    InitialKeys k;
    initial_keys(k);
    // Short header: first byte, 8-byte DCID, 1-byte packet number (offset 9).
    // 9 + 20 = 29 bytes are needed; header 10 + payload 2 + tag 16 = 28.
    std::vector<uint8_t> pkt = unhex("40 0102030405060708 05 0101");
    // The 20 bytes needed from the packet number offset are four for the longest packet number
    // plus 16 for the sample. The hex gives 12 bytes and the resize adds the 16 for the tag.
    pkt.resize(28);
    std::vector<uint8_t> before = pkt;
    // The length has to be checked before sealing. If only the header protection step noticed it,
    // the payload would already be encrypted and the comparison with before would fail.
    EXPECT_EQ(protect_packet(k.client, 5, pkt.data(), 9, 10, 2, false), Error::Truncated);
    EXPECT_EQ(hex(pkt), hex(before));
    EXPECT_EQ(apply_header_protection(k.client.hp_key, pkt.data(), pkt.size(), 9, false),
              Error::Truncated);
    EXPECT_EQ(hex(pkt), hex(before));
    // One more payload byte is enough.
    pkt = unhex("40 0102030405060708 05 010101");
    pkt.resize(29);
    EXPECT_EQ(protect_packet(k.client, 5, pkt.data(), 9, 10, 3, false), Error::Ok);
    std::vector<uint8_t> out(pkt.size());
    OpenedPacket op;
    // The first byte 0x40 has the key phase bit 0x04 clear, which matches PhaseCheck::Zero, and
    // its low two bits are 0, meaning a one-byte packet number.
    ASSERT_EQ(open_packet(k.client, pkt.data(), pkt.size(), 9, false, PhaseCheck::Zero,
                          PnReceiveState{}, out.data(), op),
              Error::Ok);
    EXPECT_EQ(op.pn, 5u);
    EXPECT_EQ(hex(op.plaintext, op.plaintext_len), "010101");
}

TEST(Protect, ShortHeaderMasksFiveBitsAndChecksKeyPhase) {
    InitialKeys k;
    initial_keys(k);
    // Short header with spin bit set, key phase 1, 2-byte packet number.
    std::vector<uint8_t> payload(40, 0x01);
    // 0x65 is 0x40 fixed bit + 0x20 spin bit + 0x04 key phase + 0x01, the last being the packet
    // number length minus one.
    std::vector<uint8_t> plain = build_plain("65 a1a2a3a4a5a6a7a8 1234", payload);
    int changed_high = 0, changed_low = 0;
    // Each packet number gives another nonce, so another ciphertext, sample and mask. The 64
    // rounds thus try many masks on the same first byte.
    for (uint64_t pn = 0x1234; pn < 0x1234 + 64; pn++) {
        std::vector<uint8_t> pkt = plain;
        // The header carries the low 16 bits of pn. The receiver rebuilds the full number from
        // them and must arrive at the value used for the nonce, or the tag will not verify.
        pkt[9] = uint8_t(pn >> 8);
        pkt[10] = uint8_t(pn);
        ASSERT_EQ(protect_packet(k.server, pn, pkt.data(), 9, 11, payload.size(), false),
                  Error::Ok);
        changed_high += (pkt[0] & 0xE0) != 0x60;
        changed_low += (pkt[0] & 0x1F) != 0x05;

        std::vector<uint8_t> out(pkt.size());
        OpenedPacket op;
        // The largest number received is 0x1233, so 0x1234 is expected. The state stays fixed
        // during the loop, and the last number, 0x1273, is only 63 ahead, well inside the half
        // window of 32768 for two bytes.
        PnReceiveState st{true, 0x1233};
        ASSERT_EQ(open_packet(k.server, pkt.data(), pkt.size(), 9, false, PhaseCheck::One, st,
                              out.data(), op),
                  Error::Ok);
        EXPECT_EQ(op.pn, pn);
        EXPECT_TRUE(op.key_phase);
        // The unmasked header is written to the front of out, so its first byte is back to the
        // value from before protection.
        EXPECT_EQ(out[0], 0x65);
        // The wrong expected phase drops it before decryption.
        EXPECT_EQ(open_packet(k.server, pkt.data(), pkt.size(), 9, false, PhaseCheck::Zero, st,
                              out.data(), op),
                  Error::Dropped);
    }
    EXPECT_EQ(changed_high, 0); // header form, fixed and spin bits stay in clear
    // A mask whose low five bits are zero leaves the byte as it was, so a single round may show no
    // change. Only the sum over all rounds has to be above zero.
    EXPECT_GT(changed_low, 0);
}

TEST(Protect, LongHeaderKeepsTypeBitsInClear) {
    InitialKeys k;
    initial_keys(k);
    std::vector<uint8_t> payload(30, 0x00);
    for (uint64_t pn = 0; pn < 32; pn++) {
        // The number sits at 1 + 4 + 1 + 4 + 1 + 1 = 12. The length field 0x2f is 47: one packet
        // number byte, 30 payload bytes and 16 tag bytes.
        std::vector<uint8_t> pkt = build_plain("e0 00000001 04 01020304 00 2f 00", payload);
        pkt[12] = uint8_t(pn);
        ASSERT_EQ(protect_packet(k.client, pn, pkt.data(), 12, 13, payload.size(), true),
                  Error::Ok);
        // A long header masks only the low four bits, one fewer than a short header, so the type
        // bits 0x30 stay readable before any key is chosen.
        EXPECT_EQ(pkt[0] & 0xF0, 0xE0);
    }
}

TEST(PacketNumber, LengthOnSend) {
    // The length depends on the distance from the largest acknowledged number, or next + 1 when
    // nothing is acknowledged. n bytes suffice while that distance is below 2^(8n-1), so the cases
    // come in pairs around the limits: 127 fits one byte, 128 needs two. Four bytes is the
    // maximum, even for the last case.
    struct Case {
        uint64_t next;
        bool acked;
        uint64_t largest_acked;
        unsigned len;
    } cases[] = {
        {0, false, 0, 1},
        {126, false, 0, 1},
        {127, false, 0, 2},
        {0x100, true, 0x81, 1},
        {0x100, true, 0x80, 2},
        {0x8000, true, 1, 2},
        {0x8000, true, 0, 3},
        {0x800000, true, 1, 3},
        {0x800000, true, 0, 4},
        {0xac5c02, true, 0xabe8b3, 2}, // RFC 9000 A.2
        {(uint64_t(1) << 62) - 1, false, 0, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(packet_number_length(c.next, c.acked, c.largest_acked), c.len) << c.next;
}

TEST(PacketNumber, Reconstruction) {
    // The expected number is largest + 1, or 0 when nothing was received. Decoding picks the value
    // with the given low bits that lies nearest to it, moving by one window (256 for one byte) if
    // needed.
    struct Case {
        bool present;
        uint64_t largest;
        uint64_t truncated;
        unsigned len;
        uint64_t full;
    } cases[] = {
        {true, 0xa82f30ea, 0x9b32, 2, 0xa82f9b32}, // RFC 9000 A.3
        {true, 0xff, 0x00, 1, 0x100},
        {false, 0, 0x00, 1, 0},
        {false, 0, 0x02, 4, 2},
        {true, 0x100, 0xff, 1, 0xff},  // just behind
        {true, 0x17f, 0x00, 1, 0x200}, // ahead across the window
        {true, 0x180, 0x7f, 1, 0x17f},
        {true, 10, 0xfe, 1, 0xfe}, // candidate - win would go below zero
        // Near 2^62 the result must not leave the packet number space.
        {true, (uint64_t(1) << 62) - 2, 0x00, 1, (uint64_t(1) << 62) - 256},
    };
    // With largest 0x17f the expected number is 0x180. Low byte 0x00 first gives 0x100, which is
    // half a window behind, so 256 is added and the result is 0x200. In the last case the same
    // step would reach 2^62, so it is not taken.
    for (const Case& c : cases)
        EXPECT_EQ(
            packet_number_decode(packet_number_expected(c.present, c.largest), c.truncated, c.len),
            c.full)
            << std::hex << c.largest << " " << c.truncated;
}

TEST(Nonce, PacketNumberXoredRightAligned) {
    auto iv = unhex("fa044b2f42a3fd3b46fb255c");
    uint8_t n[12];
    // The 8-byte big-endian number lines up with the last eight bytes of the 12-byte IV. For 2
    // only the last byte changes: 0x5c ^ 0x02 = 0x5e. The first four bytes are the same for every
    // packet number.
    packet_nonce(iv.data(), 2, n);
    EXPECT_EQ(hex(n, 12), "fa044b2f42a3fd3b46fb255e");
    packet_nonce(iv.data(), 0x0102030405060708ull, n);
    EXPECT_EQ(hex(n, 12), "fa044b2f43a1fe3f43fd2254");
}

TEST(Retry, IntegrityTagRfc9001AppendixA4) {
    std::vector<uint8_t> retry = unhex(kRetry);
    // The tag covers everything before its own 16 bytes, so these are cut off before computing it.
    ByteSpan body = span(retry).sub(0, retry.size() - 16);
    uint8_t tag[16];
    ASSERT_EQ(retry_integrity_tag(span(unhex(kDcid)), body, tag), Error::Ok);
    EXPECT_EQ(hex(tag, 16), "04a265ba2eff4d829058fb3f0f2496ba");
    EXPECT_EQ(retry_integrity_verify(span(unhex(kDcid)), span(retry)), Error::Ok);

    // The loop runs over body and tag alike: a changed body yields another tag, and a changed tag
    // no longer matches the computed one.
    for (size_t i = 0; i < retry.size(); i++) {
        std::vector<uint8_t> bad = retry;
        bad[i] ^= 0x10;
        EXPECT_EQ(retry_integrity_verify(span(unhex(kDcid)), span(bad)), Error::Dropped) << i;
    }
    // The original DCID is an input to the tag, so an intact Retry fails when checked against
    // another DCID. Fifteen bytes cannot even hold a tag, which is reported as Truncated instead
    // of Dropped.
    EXPECT_EQ(retry_integrity_verify(span(unhex("8394c8f03e515709")), span(retry)), Error::Dropped);
    EXPECT_EQ(retry_integrity_verify(span(unhex(kDcid)), span(retry).sub(0, 15)), Error::Truncated);
}

TEST(PacketKeys, UpdatedKeysKeepHeaderProtection) {
    auto secret = unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    PacketKeys cur, next;
    ASSERT_EQ(derive_packet_keys(span(secret), cur), Error::Ok);
    auto next_secret = unhex("122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");
    // The header protection key is taken over from cur. A receiver must unmask the first byte
    // before it can read the key phase bit, so it could not know which of two header protection
    // keys to use.
    ASSERT_EQ(derive_updated_packet_keys(span(next_secret), cur, next), Error::Ok);
    EXPECT_EQ(hex(next.hp, 16), hex(cur.hp, 16));
    EXPECT_NE(hex(next.key, 16), hex(cur.key, 16));
    EXPECT_NE(hex(next.iv, 12), hex(cur.iv, 12));
    // Deriving everything from the same next secret gives the same key and IV but another hp,
    // which shows that next.hp came from cur and not from the new secret.
    PacketKeys fresh;
    ASSERT_EQ(derive_packet_keys(span(next_secret), fresh), Error::Ok);
    EXPECT_EQ(hex(next.key, 16), hex(fresh.key, 16));
    EXPECT_EQ(hex(next.iv, 12), hex(fresh.iv, 12));
    EXPECT_NE(hex(next.hp, 16), hex(fresh.hp, 16));
}
